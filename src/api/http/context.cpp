#include "api/http/context.h"

#include <chrono>

namespace ostrel::api {

ApiContext make_api_context(runtime::RuntimeCommandSender commands, runtime::SharedStateHandle state,
                            StatusBroadcast events) {
  util::HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  options = state.with_read([&](const runtime::SharedState& s) {
    return util::with_test_network(std::move(options), s.config.test_ca_file,
                                   s.config.test_resolve_overrides);
  });
  return ApiContext{std::move(commands), std::move(state), std::move(events),
                    std::make_shared<const util::HttpClient>(std::move(options)), nullptr};
}

}  // namespace ostrel::api

#include "api/context.h"

#include <chrono>

#include "api/dashboard_pages.h"
#include "api/ws_street_view.h"
#include "config/config.h"

namespace ostrel::api {

ApiContext make_api_context(runtime::RuntimeCommandSender commands, runtime::SharedStateHandle state,
                            StatusBroadcast events) {
  util::HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  options = state.with_read([&](const runtime::SharedState& s) {
    return util::with_test_network(std::move(options), s.config.test_ca_file,
                                   s.config.test_resolve_overrides);
  });
  auto street_view_tasks = make_ws_street_view_tasks(commands);
  const config::Config settings =
      state.with_read([](const runtime::SharedState& s) { return config::clone_config(s.config); });
  auto dashboard = std::make_shared<const DashboardAssets>(make_dashboard_assets(settings));
  ApiContext context{std::move(commands),
                     std::move(state),
                     std::move(events),
                     std::make_shared<const util::HttpClient>(std::move(options)),
                     nullptr,
                     std::move(street_view_tasks)};
  context.dashboard = std::move(dashboard);
  return context;
}

}  // namespace ostrel::api

// The control server side of the HTTP benchmark: the real server code (listeners, request
// reader, router, access and shutdown guards, security headers) on one thread, with one
// cheap /api/v1 route, GET /api/v1/bench, that answers {"ok":true}. Usage:
// api_bench_server <port>
#include <cstdio>
#include <cstdlib>

#include "api/http/body.h"
#include "api/http/server.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  auto state = runtime::SharedStateHandle::make();
  state.with_write([](runtime::SharedState& s) { s.config.api_key = "bench-key"; });
  api::ApiContext context;
  context.state = state;
  std::vector<api::Route> routes = {
      {"GET", "/api/v1/bench", api::immediate([](api::ApiRequest&) -> api::HandlerResult {
         return api::json_text_response(R"({"ok":true})");
       })},
  };
  api::AccessSettings access;
  access.api_key = "bench-key";
  access.hosts = api::make_host_allow_list(std::nullopt);
  auto router = std::make_shared<const api::Router>(context, std::move(routes), std::move(access));
  api::run_api_server(router, "127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])));
}

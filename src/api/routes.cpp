// The route table: every method and path the control server answers, with its handler, its
// guard and its body limit. One row per registration; each area's handlers live in their
// own files and are added here when they exist.
#include "api/router.h"
#include "api/static_files.h"

namespace ostrel::api {

std::vector<Route> route_table(const ApiContext& /*context*/) {
  std::vector<Route> t;
  auto row = [&](std::string method, std::string path, Handler handler, RouteAccess access = RouteAccess::Api,
                 std::uint64_t body_limit = default_body_limit) {
    t.push_back(Route{std::move(method), std::move(path), std::move(handler), access, body_limit});
  };

  // ---- Root: the showcase bundle folder -------------------------------------------------------
  row("GET", "/matterport-bundle/{*rest}", static_folder_handler(resolve_matterport_bundle_dir()),
      RouteAccess::Root);

  return t;
}

}  // namespace ostrel::api

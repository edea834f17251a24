// The Sketchfab model search route: the sketchfab area's search on the transfer pool, its listed
// results and token flags answered.
#include <utility>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/responses.h"
#include "api/sketchfab/sketchfab.h"

namespace ostrel::api {

boost::asio::awaitable<HandlerResult> search_sketchfab(ApiRequest& request) {
  auto opened = read_search_request(request, "search query is required");
  if (!opened) co_return std::move(opened.error());
  const auto context = &opened->context;
  const SketchfabHosts hosts = co_await read_sketchfab_hosts(*context);
  const auto search = [&, client = context->http,
                       auth = sketchfab_auth_of(*context)](std::stop_token cancel) {
    return sketchfab::search_sketchfab_models(*client, hosts, auth, opened->text, opened->query.limit,
                                              std::move(cancel));
  };
  auto found = co_await run_transfer(search);
  if (!found) co_return unexpected(sketchfab_api_error(found.error()));
  nlohmann::ordered_json out;
  const std::size_t listed = found->results.size();
  out["results"] = std::move(found->results);
  out["count"] = listed;
  out["authenticated"] = found->authenticated;
  out["user_authenticated"] = found->user_authenticated;
  out["public_access"] = found->public_access;
  co_return Reply(json_text_response(out.dump()));
}

}  // namespace ostrel::api

// The Sketchfab model search route: one fixed query to the Data API, its answer filtered and
// summarised by the sketchfab area's listing rules.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "api/http/body.h"
#include "api/http/responses.h"
#include "api/sketchfab.h"
#include "api/sketchfab_request.h"
#include "sketchfab/json_members.h"
#include "util/ascii.h"
#include "util/percent.h"
#include "util/text.h"

namespace ostrel::api {

// The readers of Sketchfab's documents and its tokens.
using namespace sketchfab;

// ---- The route ----------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> search_sketchfab(ApiRequest& request) {
  auto opened = read_search_request(request, "search query is required");
  if (!opened) co_return std::move(opened.error());
  const auto context = &opened->context;
  const auto query = &opened->query;
  const std::string& text = opened->text;
  std::uint64_t count = query->limit.value_or(12);
  count = std::clamp<std::uint64_t>(count, 1, 24);

  const SketchfabHosts hosts = co_await read_sketchfab_hosts(*context);
  util::HttpRequest search;
  search.url = fmt::format(
      "{}/search?type=models&q={}&downloadable=true&available_archive_type=glb&archives_max_size={}"
      "&archives_max_vertex_count={}&archives_max_face_count={}&count={}",
      hosts.api_base, util::percent_encode(text), kSketchfabMaxArchiveBytes, kSketchfabMaxVertexCount,
      kSketchfabMaxFaceCount, count);
  search.max_response_bytes = kSketchfabMaxJsonBytes;
  const sketchfab::SketchfabAuth auth = sketchfab_auth_of(*context);
  const std::optional<SketchfabToken> user = sketchfab::sketchfab_user_token(auth);
  const std::optional<SketchfabToken> token = user ? user : sketchfab::sketchfab_public_token();
  const bool user_authenticated = user.has_value();
  if (token) search.headers.emplace_back("Authorization", sketchfab::sketchfab_authorization(*token));

  auto answer = co_await send_sketchfab_request(*context, std::move(search));
  if (!answer)
    co_return unexpected(invalid(fmt::format("Sketchfab request failed: {}", answer.error().text)));
  if (answer->status < 200 || answer->status > 299)
    co_return unexpected(sketchfab_status_error("Sketchfab search", answer->status));
  auto parsed = parse_sketchfab_json(answer->body);
  if (!parsed)
    co_return unexpected(invalid(fmt::format("Sketchfab search response invalid: {}", parsed.error())));

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  if (const nlohmann::json* list = sketchfab_member(*parsed, "results"); list && list->is_array()) {
    for (const nlohmann::json& model : *list) {
      if (is_listable_result(model, user_authenticated)) results.push_back(sketchfab_result_summary(model));
    }
  }
  // The flags say what holds now, after the answer came.
  const bool user_now = sketchfab::sketchfab_user_token(auth).has_value();
  const bool public_now = sketchfab::sketchfab_public_token().has_value();
  nlohmann::ordered_json out;
  const std::size_t listed = results.size();
  out["results"] = std::move(results);
  out["count"] = listed;
  out["authenticated"] = user_now || public_now;
  out["user_authenticated"] = user_now;
  out["public_access"] = public_now;
  co_return Reply(json_text_response(out.dump()));
}

}  // namespace ostrel::api

// The Sketchfab model search: one fixed query to the Data API, its answer filtered and summarised
// by the listing rules.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "json/json.h"
#include "sketchfab/client.h"
#include "sketchfab/json_members.h"
#include "util/percent.h"

namespace ostrel::sketchfab {

expected<SketchfabSearch, SketchfabError> search_sketchfab_models(
    const util::HttpClient& client, const SketchfabHosts& hosts, const SketchfabAuth& auth,
    std::string_view text, std::optional<std::uint64_t> limit, std::stop_token cancel) {
  const std::uint64_t count = std::clamp<std::uint64_t>(limit.value_or(12), 1, 24);
  util::HttpRequest search;
  search.url = fmt::format(
      "{}/search?type=models&q={}&downloadable=true&available_archive_type=glb&archives_max_size={}"
      "&archives_max_vertex_count={}&archives_max_face_count={}&count={}",
      hosts.api_base, util::percent_encode(text), kSketchfabMaxArchiveBytes, kSketchfabMaxVertexCount,
      kSketchfabMaxFaceCount, count);
  search.max_response_bytes = kSketchfabMaxJsonBytes;
  search.cancel = std::move(cancel);
  const std::optional<SketchfabToken> user = sketchfab_user_token(auth);
  const std::optional<SketchfabToken> token = user ? user : sketchfab_public_token();
  const bool user_authenticated = user.has_value();
  if (token) search.headers.emplace_back("Authorization", sketchfab_authorization(*token));

  auto answer = client.send(search);
  if (!answer)
    return unexpected(sketchfab_invalid(fmt::format("Sketchfab request failed: {}", answer.error().text)));
  if (answer->status < 200 || answer->status > 299)
    return unexpected(sketchfab_status_error("Sketchfab search", answer->status));
  auto parsed = json::parse_value(answer->body);
  if (!parsed)
    return unexpected(
        sketchfab_invalid(fmt::format("Sketchfab search response invalid: {}", parsed.error().to_string())));

  SketchfabSearch out;
  if (const nlohmann::json* list = sketchfab_member(*parsed, "results"); list && list->is_array()) {
    for (const nlohmann::json& model : *list) {
      if (is_listable_result(model, user_authenticated))
        out.results.push_back(sketchfab_result_summary(model));
    }
  }
  // The flags say what holds now, after the answer came.
  out.user_authenticated = sketchfab_user_token(auth).has_value();
  out.public_access = sketchfab_public_token().has_value();
  out.authenticated = out.user_authenticated || out.public_access;
  return out;
}

}  // namespace ostrel::sketchfab

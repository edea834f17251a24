// Matterport spaces without HTTP: the space links operators type, absolute addresses, the Model
// API's requests and answers, and the public Showcase skybox rules. The readers walk outside JSON
// as nlohmann::json values (object members in byte order of their keys, array elements in
// order); their "first match" rules depend on it. The curated index is curated_index.h.
//
// Sections: space links, absolute addresses, Model API requests and answers, Showcase skybox
// rules.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scenes/scenes.h"

namespace ostrel::matterport {

using scenes::LiveSceneInfo;
using scenes::LiveSceneRef;

// ---- Matterport space links -------------------------------------------------------------------

// Exactly 11 ASCII letters (either case) or digits.
bool is_matterport_sid(std::string_view text);
// The SID in a bare id, a viewer address, an address beginning with "www." (read as it is, no
// scheme added) or a page address with "s", "vr" or "show" before the SID in its path.
std::optional<std::string> parse_matterport_input(std::string_view input);
// "{viewer_origin}/show?m={sid percent-encoded}".
std::string matterport_show_url(std::string_view viewer_origin, std::string_view sid);
// A scene of provider matterport: id the SID, title "Matterport model {sid}", source and embed
// address the show address.
std::optional<LiveSceneRef> matterport_summary_from_input(std::string_view input,
                                                          std::string_view viewer_origin);
// On the active scene (the caller holds the slot for writing): the five texts replace the
// members (absent makes absent) and movement_available becomes true; an empty slot stays empty.
void set_matterport_sweep_fields(std::optional<LiveSceneInfo>& active,
                                 std::optional<std::string> native_asset_kind,
                                 std::optional<std::string> graph_source,
                                 std::optional<std::string> current_sweep_id,
                                 std::optional<std::string> movement_status,
                                 std::optional<std::string> permission_source);

// ---- Absolute addresses (RFC 3986) ------------------------------------------------------------

struct UrlParts {
  std::string scheme;  // as written
  std::string host;    // as the parser gives it (percent-encoded; brackets kept for IPv6)
  bool has_host = false;
  std::string path;  // percent-encoded, as serialised
};
// Nothing when the text is not an absolute address.
std::optional<UrlParts> parse_absolute_url(std::string_view address);
// The reference resolved against an absolute base address, serialised; nothing when either
// does not parse.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

// ---- Model API requests and answers ------------------------------------------------------------

// Path of the Model API's GraphQL endpoint under its origin.
inline constexpr std::string_view kModelApiGraphPath = "/api/models/graph";
// The sweep-asset query (sweeps with their 2K skybox faces) and the model query (id and name).
extern const std::string_view kSweepAssetsOperation;
extern const std::string_view kModelOperation;
// {"query":operation,"variables":{"modelId":sid}}.
std::string model_api_request_body(std::string_view operation, std::string_view sid);

// Trimmed; leading and trailing quotes, apostrophes, commas and semicolons removed; trimmed.
std::string clean_credential_part(std::string_view text);
// The value of each line (after its first "=", else its first ":", else the whole line),
// cleaned; empty ones skipped. At most `limit` values are produced.
std::vector<std::string> credential_line_values(std::string_view text, std::size_t limit = SIZE_MAX);
// The Authorization header value for a credential: Basic of "id:secret" (pair or two-line form),
// else "Bearer " and the cleaned token. A secret: never log it.
std::string model_api_authorization_value(std::string_view token);

// The "message" texts of the answer's "errors" array.
std::vector<std::string> graphql_error_messages(const nlohmann::json& answer);
// Whether "id", "sid" or "uuid" (in this order) is a string equal to id ignoring ASCII case.
bool object_id_matches(const nlohmann::json& object, std::string_view id);
// Depth first, first hit wins.
const nlohmann::json* find_object_by_id(const nlohmann::json& value, std::string_view id);
// The pano of the model's locations for the sweep (by pano id, else by location id).
const nlohmann::json* find_sweep_pano(const nlohmann::json& model, std::string_view sweep);
// The pano's HTTPS face image addresses, in face order when complete.
std::vector<std::string> pano_face_urls(const nlohmann::json& pano);
// Appends the HTTPS skybox image addresses under value (path: lower-cased dotted key path).
void collect_absolute_face_urls(const nlohmann::json& value, const std::string& path,
                                std::vector<std::string>& list);
// The i of the first "skybox{i}" (i = 0..5 tried in order) in the lower-cased address.
std::optional<int> skybox_face_index(std::string_view address);
// De-duplicated; six addresses in face order when every one has a face index and all six occur.
std::vector<std::string> order_face_urls(const std::vector<std::string>& addresses);

// ---- Public Showcase skybox rules --------------------------------------------------------------

// A face file name as an address: an HTTPS address as it is, a template with "{{filename}}",
// "{filename}" or "%s" filled, else the name resolved against the template address.
std::optional<std::string> resolve_face_url(std::string_view name, std::string_view url_template);
// Appends the resolved skybox image names found under value.
void collect_template_face_urls(const nlohmann::json& value, const std::string& path,
                                std::string_view url_template, std::vector<std::string>& list);
// collect_template_face_urls over the object's members, then order_face_urls.
std::vector<std::string> object_template_face_urls(const nlohmann::json& object,
                                                   std::string_view url_template);
// The first object (depth first) that is the sweep's and holds six face names resolvable
// against the viewer base address.
const nlohmann::json* find_sweep_object(const nlohmann::json& document, std::string_view sweep,
                                        std::string_view viewer_base);
// The lower-cased prefix before "_skybox" of the address's last path segment.
std::optional<std::string> sweep_from_face_url(std::string_view address);
// Every string value, depth first.
void collect_json_strings(const nlohmann::json& value, std::vector<std::string>& list);
struct RankedFaceGroup {
  std::int32_t rank = 0;
  std::vector<std::string> addresses;  // ordered
};
// Six face indices needed; 2K beats high, high beats 4K, 4K beats low, non-overlay beats overlay.
std::optional<RankedFaceGroup> rank_face_group(const std::vector<std::string>& addresses);
// The best-ranked directory group of the sweep's face addresses among the document's strings
// resolved against the template and passing `allowed`; empty when none has six faces. Groups
// are visited in the order first met; of equal ranks the last one wins.
std::vector<std::string> best_sweep_face_group(const nlohmann::json& document, std::string_view sweep,
                                               std::string_view url_template,
                                               const std::function<bool(const std::string&)>& allowed);

}  // namespace ostrel::matterport

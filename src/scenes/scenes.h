// Live scenes: the one outside scene (a SuperSplat splat scene or a Matterport space) that the
// room stages or projects, its records and their JSON writers, and the pure text functions that
// read scene references typed by operators and the SuperSplat gallery page.
//
// Sections: records, the live-scene slot and writers, share input and address parts, the
// gallery page, Matterport space links, Model API requests and answers, Showcase skybox rules.
// The Matterport readers walk outside JSON as nlohmann::json values (object members in byte
// order of their keys, array elements in order); their "first match" rules depend on it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::scenes {

// ---- Records ----------------------------------------------------------------------------------

enum class LiveSceneProvider : std::uint8_t { SuperSplat = 0, Matterport = 1 };

// "super_splat" / "matterport": the JSON text.
std::string_view live_scene_provider_json(LiveSceneProvider provider);
// "SuperSplat" / "Matterport": the text of log lines.
std::string_view live_scene_provider_debug(LiveSceneProvider provider);

// The bare identity of a scene as read from user input, before anything is staged.
struct LiveSceneRef {
  std::string id;  // SuperSplat scene id, Matterport SID, or the loaded file's path
  std::string title;
  std::string source_url;
  std::string embed_url;  // may be empty
  LiveSceneProvider provider = LiveSceneProvider::SuperSplat;
  bool operator==(const LiveSceneRef&) const = default;
};

// A search or resolution result shown to the operator.
struct LiveSceneSummary {
  LiveSceneProvider provider = LiveSceneProvider::SuperSplat;
  std::string id;
  std::string title;
  std::string source_url;
  std::string embed_url;
  std::optional<std::string> creator;
  std::optional<std::string> thumbnail_url;
  // Filled by the curated Matterport index only.
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> address;
  std::optional<std::string> location;
  bool native_projection_available = false;
  std::string projection_status;
  std::string projection_message;
  bool operator==(const LiveSceneSummary&) const = default;
};

// The active live scene. The optional members are filled only by the Matterport sweep path.
struct LiveSceneInfo {
  LiveSceneProvider provider = LiveSceneProvider::SuperSplat;
  std::string id;
  std::string title;
  std::string source_url;
  std::string embed_url;
  bool native_projection_available = false;
  std::string projection_status;
  std::string projection_message;
  std::optional<std::string> native_asset_kind;
  std::optional<std::string> graph_source;
  std::optional<bool> movement_available;
  std::optional<std::string> current_sweep_id;
  std::optional<std::string> movement_status;
  std::optional<std::string> permission_source;
  std::uint64_t loaded_at_unix_ms = 0;
  bool operator==(const LiveSceneInfo&) const = default;
};

// ---- The live-scene slot and the writers -------------------------------------------------------

// Milliseconds since 1970-01-01T00:00:00Z, truncated; 0 for an instant before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// Replaces whatever the slot holds (of either provider) with a new record made from `scene`,
// the flag and the two texts; no optional member set; loaded_at_unix_ms from `now`. The caller
// holds the slot's write lock.
void make_live_scene_info(std::optional<LiveSceneInfo>& slot, LiveSceneRef scene,
                          bool native_projection_available, std::string_view projection_status,
                          std::string_view projection_message,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A deep copy. Readers copy the record out of the slot and release its lock before using it.
inline LiveSceneInfo clone_live_scene_info(const LiveSceneInfo& info) { return info; }

// Appends the record as compact JSON in the declared member order; absent optional members are
// left out, never written as null.
void serialize_live_scene_info(const LiveSceneInfo& info, std::string& out);
// Appends the member "provider" with its JSON text (no separator before it).
void serialize_live_scene_provider(LiveSceneProvider provider, std::string& out);
// Appends the member "movement_available" as true or false.
void serialize_movement_available(bool flag, std::string& out);
// Appends the summary as compact JSON; each optional member only when present.
void serialize_live_scene_summary(const LiveSceneSummary& summary, std::string& out);
// {"results":[summaries],"count":n,"message":message}: the answer of the scene searches.
std::string live_scene_search_text(const std::vector<LiveSceneSummary>& results, std::string_view message);
// {"active":<record>} or {"active":null}.
std::string live_scene_state_text(const std::optional<LiveSceneInfo>& active);

// ---- SuperSplat share input and address parts --------------------------------------------------

// The built-in host of the SuperSplat scene pages (the setting's default).
inline constexpr std::string_view kDefaultSuperSplatHost = "superspl.at";

// A SuperSplat scene reference (share address, address without scheme, address with an "id"
// query, bare path or bare id) as a scene of provider super_splat; nothing when the text is none.
// `site_host` is the host of the scene pages, which also makes the scene-page addresses.
std::optional<LiveSceneRef> parse_supersplat_input(std::string_view input,
                                                   std::string_view site_host = kDefaultSuperSplatHost);

// "https://{host}/scene/{id percent-encoded}".
std::string supersplat_scene_page(std::string_view site_host, std::string_view id);

// The decoded value of the first query parameter named `key` whose value decodes to UTF-8.
std::optional<std::string> url_query_value(std::string_view address, std::string_view key);
// The path part of an address, always beginning with "/" (leading slashes folded into one).
std::string url_host(std::string_view address);
// Whether the address, without its query, ends with a native splat file extension.
bool url_path_extension(std::string_view address);

// ---- The gallery page --------------------------------------------------------------------------

// The HTML entities of a text replaced (the named five, "nbsp", "#39", decimal and hexadecimal).
std::string decode_html_entities(std::string_view text);
// Control characters and U+FFFD dropped, typographic quotes and dashes made ASCII, white space
// runs collapsed to one blank, ends trimmed.
std::string normalize_display_text(std::string_view text);
// The value of the first `name="..."` in the window, decoded and normalised; nothing when the
// marker or its closing quote is missing.
std::optional<std::string> html_attribute_value(std::string_view window, std::string_view name);

// One scene card read from the gallery page.
struct GalleryScene {
  std::string id;
  std::string title;
  std::optional<std::string> creator;
  std::optional<std::string> thumbnail_url;
  bool operator==(const GalleryScene&) const = default;
};

// The distinct scenes the page links to ("/scene/{id}"), in page order, at most `limit`.
std::vector<GalleryScene> scrape_gallery_page(std::string_view page, std::size_t limit);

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

}  // namespace ostrel::scenes

// Live scenes: the one outside scene (a SuperSplat splat scene or a Matterport space) that the
// room stages or projects, its records and their JSON writers, and the pure text functions that
// read SuperSplat scene references typed by operators and the SuperSplat gallery page (the
// Matterport readers are the matterport area's).
//
// Sections: records, the live-scene slot and writers, share input and address parts, the
// gallery page.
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

}  // namespace ostrel::scenes

// The settings record stored as config.json, its reader and writer, the setup-password hash,
// the command line and the run mode. Other areas include only this header.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace ostrel::config {

// ---- Run mode ---------------------------------------------------------------------------------

enum class RuntimeMode { Standalone, Intuiface };

std::string_view runtime_mode_name(RuntimeMode mode);     // "standalone" / "intuiface"
std::string_view runtime_mode_display(RuntimeMode mode);  // "Standalone" / "Intuiface"
// Exact, case-sensitive; the error names both accepted values.
[[nodiscard]] expected<RuntimeMode, std::string> parse_runtime_mode(std::string_view name);

// ---- Settings record --------------------------------------------------------------------------

struct ContentZoomEntry {
  std::string key;  // "uuid:{lower-case hyphenated id}"
  float zoom = 1.0f;
  std::uint64_t access_order = 0;
  bool operator==(const ContentZoomEntry&) const = default;
};

std::string default_log_level();  // "info"
inline constexpr std::string_view kDefaultSuperSplatSiteUrl = "https://superspl.at/";
inline constexpr std::string_view kDefaultSuperSplatApiUrl = "https://superspl.at/api";
inline constexpr std::string_view kDefaultSketchfabApiUrl = "https://api.sketchfab.com/v3";
inline constexpr std::string_view kDefaultSketchfabSiteUrl = "https://sketchfab.com";
std::string default_shared_texture_format();  // "bgra8_unorm"
inline constexpr std::string_view kDefaultMatterportViewerOrigin = "https://my.matterport.com";
// Matterport's own domain, its regional one and the two content-delivery networks it serves
// skybox faces and player files from.
inline constexpr std::string_view kDefaultMatterportAssetDomains[] = {"matterport.com", "matterportvr.cn",
                                                                      "cloudfront.net", "akamaized.net"};
inline constexpr std::string_view kDefaultMatterportModelApiUrl =
    "https://api.matterport.com/api/models/graph";
// The host of Matterport's public space pages ("/space/{id}" below it).
inline constexpr std::string_view kDefaultMatterportDiscoverOrigin = "https://discover.matterport.com";
inline constexpr std::string_view kDefaultYoutubeWebHost = "www.youtube.com";
// The web map site: the debug panel's map search link and the place search's fallback page.
inline constexpr std::string_view kDefaultMapsSiteUrl = "https://www.google.com";
inline constexpr std::string_view kDefaultIntuifaceApiBaseUrl = "https://api.intuiface.com/sharedeploy/v2";

// Fields in declared order: the writer emits them in this order.
struct Config {
  std::uint32_t schema_version = 1;
  RuntimeMode mode = RuntimeMode::Standalone;
  std::uint16_t rest_port = 8080;
  std::string rest_bind_address = "0.0.0.0";
  std::optional<std::string> api_key;
  std::optional<std::string> public_dashboard_url;
  std::optional<std::string> remote_runtime_id;
  std::optional<std::string> remote_runtime_secret;
  std::optional<std::string> intuiface_api_key;
  std::optional<std::string> matterport_api_token;
  std::optional<std::string> matterport_sdk_key;
  std::optional<std::string> sketchfab_api_token;
  std::optional<std::string> setup_password_hash;
  std::optional<std::string> intuiface_player_id;
  std::optional<std::string> remote_relay_url;
  std::optional<std::string> remote_pairing_url_base;
  std::optional<std::string> native_update_manifest_url;
  bool shared_texture_enabled = true;
  std::uint32_t shared_texture_width = 1920;
  std::uint32_t shared_texture_height = 1080;
  std::string shared_texture_format = default_shared_texture_format();
  bool shared_texture_double_buffer = true;
  bool runtime_autostart_for_intuiface = true;
  bool optional_remote_preview_enabled = false;
  std::uint32_t target_fps = 60;
  float touch_sensitivity_degrees = 360.0f;  // degrees of yaw per full-canvas-width drag
  bool touch_enabled = true;
  bool touch_invert = false;
  std::optional<std::string> last_profile_id;
  std::optional<std::string> last_content_id;
  bool kiosk_mode = false;
  std::optional<float> native_menu_pill_y;
  float last_content_zoom = 1.0f;
  std::vector<ContentZoomEntry> content_zoom_by_id;
  std::uint64_t content_zoom_access_counter = 0;
  std::optional<std::string> media_watch_directory;
  float media_watch_debounce_seconds = 2.0f;  // seconds
  std::string log_level = default_log_level();
  std::uint32_t log_max_size_mb = 50;
  std::uint32_t log_max_files = 5;
  // Lets callers on a private network (not only this machine) use the API without the key.
  bool allow_private_network_without_key = false;
  // Where the helper tools are downloaded from when they are missing: an address and the SHA-256
  // digest (64 hex digits) the file must have; absent: the built-in source of the platform.
  std::optional<std::string> ytdlp_download_url;
  std::optional<std::string> ytdlp_download_sha256;
  std::optional<std::string> ffmpeg_download_url;  // a ZIP archive holding ffmpeg and ffprobe
  std::optional<std::string> ffmpeg_download_sha256;
  std::optional<std::string> blender_download_url;  // a ZIP archive of a portable Blender
  std::optional<std::string> blender_download_sha256;
  // The SuperSplat site (its scene pages live under "scene/{id}", its gallery search is the
  // address itself with a query) and the SuperSplat API base address; absent: the public ones
  // (kDefaultSuperSplatSiteUrl, kDefaultSuperSplatApiUrl).
  std::optional<std::string> supersplat_site_url;
  std::optional<std::string> supersplat_api_url;
  // The street-level imagery service, each a base address with scheme; absent: the public https
  // hosts. The RPC host answers the metadata and nearest-panorama calls, the tile host the street
  // tiles, the photo host the tiles of user photo panoramas.
  std::optional<std::string> streetview_rpc_url;
  std::optional<std::string> streetview_tile_url;
  std::optional<std::string> streetview_photo_url;
  // The place-search geocoder (its "/search" below it); absent: the public https geocoder.
  std::optional<std::string> geocoder_url;
  // The web map site, a base address with scheme; absent or blank: kDefaultMapsSiteUrl. Left out
  // of the file when absent.
  std::optional<std::string> maps_site_url;
  // The native map's tile services, base addresses with scheme that the tile paths follow; "{s}"
  // in the street host becomes the tile's sub-host letter a-d. Absent or blank: the public hosts.
  // Left out of the file when absent.
  std::optional<std::string> map_tiles_street_url;
  std::optional<std::string> map_tiles_satellite_url;
  // The dashboard map's further satellite sources, tried in this order after
  // `map_tiles_satellite_url` fails: the imagery service's second host (the same tile path), then
  // the query tile service ("/vt" with the members lyrs, x, y and z). Base addresses with scheme;
  // a shorter list leaves the later sources out. Absent: the public ones
  // (streetview::kDefaultMapTilesSatelliteFallbackUrls). Left out of the file when absent.
  std::optional<std::vector<std::string>> map_tiles_satellite_fallback_urls;
  // The Matterport viewer: "https://", its host and an optional ":port", without a trailing "/";
  // the show and public metadata addresses, the Origin of public requests and the asset
  // allowlist's exact host come from it. The allowlist's domain suffixes: a host ending in "."
  // and one of them is allowed. Absent: the public ones (kDefaultMatterportViewerOrigin,
  // kDefaultMatterportAssetDomains).
  std::optional<std::string> matterport_viewer_origin;
  std::optional<std::vector<std::string>> matterport_asset_domains;
  // The Matterport Model API's GraphQL endpoint (an https address whose path is
  // kDefaultMatterportModelApiUrl's); absent or not https: the public one (start-up warns about
  // an address it does not take). Left out of the file when absent.
  std::optional<std::string> matterport_model_api_url;
  // Matterport's public space pages ("https://", the host and an optional ":port"; a space's
  // page is "/space/{id}" below it), for curated spaces without an address of their own.
  // Absent: kDefaultMatterportDiscoverOrigin.
  std::optional<std::string> matterport_discover_origin;
  // The Intuiface cloud API: its base address, the request paths ("/players", ...) follow it
  // directly; it must be https (loopback addresses excepted). Absent or blank:
  // kDefaultIntuifaceApiBaseUrl.
  std::optional<std::string> intuiface_api_base_url;
  // The local Intuiface Player's executable; absent, or naming no executable file: the Player
  // is looked for in the usual install folders.
  std::optional<std::string> intuiface_player_path;
  // Test-only: a PEM file of certificates that outside clients trust in place of the system's
  // store. Logged at WARN at start-up when set; left out of the file when absent.
  std::optional<std::string> test_ca_file;
  // The video site's web host of the YouTube search and watch addresses (a host name, no scheme);
  // absent: kDefaultYoutubeWebHost. Left out of the file when absent.
  std::optional<std::string> youtube_web_host;
  // Test-only: entries "host:port:address" (curl's resolve form) that point outside services'
  // names at loopback fakes; the local-address guard lets their addresses through. Logged at
  // WARN at start-up when set; left out of the file when empty.
  std::vector<std::string> test_resolve_overrides;
  // The Sketchfab Data API base with its "/v3" (search, model detail, download links below it)
  // and the Sketchfab site that serves "/oauth2/authorize/" and "/oauth2/token/"; absent or
  // blank: the public ones (kDefaultSketchfabApiUrl, kDefaultSketchfabSiteUrl).
  std::optional<std::string> sketchfab_api_url;
  std::optional<std::string> sketchfab_site_url;

  bool operator==(const Config&) const = default;
};

// The YouTube web host to use: the setting without surrounding blanks, or the default when that
// leaves nothing.
std::string youtube_web_host_of(const Config& config);
// The web map site to use: the setting without surrounding blanks or a trailing "/", or the
// default when that leaves nothing.
std::string maps_site_url_of(const Config& config);
// The Intuiface cloud API base address to use: the setting without surrounding blanks, or the
// default when that leaves nothing.
std::string intuiface_api_base_url_of(const Config& config);

// Whether an address can be the Model API endpoint: https (any letter case), a host after the
// scheme, no blanks or control characters.
bool is_usable_model_api_url(std::string_view address);
// The Model API endpoint to use: the setting without surrounding blanks when it is usable,
// otherwise kDefaultMatterportModelApiUrl.
std::string matterport_model_api_url_of(const Config& config);

// An independent deep copy.
Config clone_config(const Config& config);

// What parse_config reports beside the record, for the start-up settings completion.
struct ParsedConfig {
  Config config;
  bool file_existed = false;
  bool has_api_key_member = false;  // the top-level object has an "api_key" member, any value
};

// Reads the settings file. A file whose metadata cannot be read yields the default record.
// Errors carry the JSON reader's description (with line and column).
[[nodiscard]] expected<ParsedConfig, std::string> parse_config(const std::filesystem::path& path);
// Parses settings text (the part of parse_config after reading the file).
[[nodiscard]] expected<ParsedConfig, std::string> parse_config_text(std::string_view text);

// The record form of the file: declared key order, two-space indent, no trailing line break.
std::string config_to_text(const Config& config);
// Writes the record to path: parent folders created, written through a temporary file in the
// same folder and renamed over the target, owner-only (0600).
[[nodiscard]] expected<void, std::string> save_config(const Config& config,
                                                      const std::filesystem::path& path);

// ---- Setup password ---------------------------------------------------------------------------

// "sha256:" + 64 lower-case hex digits of SHA-256 over the password's bytes.
std::string hash_setup_password(std::string_view password);
// Compares two hash texts over their whole length without stopping at the first difference.
bool setup_password_hash_matches(const std::optional<std::string>& stored, std::string_view computed);

// ---- Command line -----------------------------------------------------------------------------

struct CliArgs {
  bool safe_mode = false;
  std::optional<std::string> data_dir;
  std::optional<std::uint16_t> port;
  std::optional<RuntimeMode> mode;
  bool service_helper = false;
  bool operator==(const CliArgs&) const = default;
};

// The parser's outcome: arguments to run with, or an exit the process must take at once
// (help on stdout with status 0, or an error and the usage on stderr with status 2).
struct CliExit {
  int status = 0;
  std::string out;  // text for standard output
  std::string err;  // text for standard error
};
[[nodiscard]] expected<CliArgs, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace ostrel::config

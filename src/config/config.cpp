// The settings file config.json: its record description, reader and writer, and the
// setup-password hash.

#include <cctype>
#include <cmath>
#include <system_error>

#include "config/config.h"
#include "config/config_json.h"
#include "platform/fs.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::config {

std::string default_log_level() { return "info"; }
std::string default_shared_texture_format() { return "bgra8_unorm"; }

Config clone_config(const Config& config) { return config; }

namespace {

// Set while parse_config_text reads, so the api_key field can report that the member was there
// (null and missing both read as absent; the start-up completion tells them apart).
thread_local bool* api_key_seen = nullptr;

struct ApiKeyCodec {
  using V = std::optional<std::string>;
  static std::string_view expecting() { return json::Codec<V>::expecting(); }
  static bool read(json::Reader& r, V& v) {
    if (api_key_seen) *api_key_seen = true;
    return json::Codec<V>::read(r, v);
  }
  static void write(json::Writer& w, const V& v) { json::Codec<V>::write(w, v); }
  static nlohmann::json to_value(const V& v) { return json::Codec<V>::to_value(v); }
};

// A float setting beyond the 32-bit range reads as infinity, and the writer can only put a
// non-finite number down as null, which the next start refuses for a plain float key. Such a
// value is replaced by the key's default (an optional key becomes absent) with a WARN naming the
// key, so that every settings file the program writes reads back. `when` says which way the
// value was going ("read from" or "saved to").
void keep_float_settings_finite(Config& c, std::string_view when) {
  const Config defaults;
  auto fix = [&](float& value, float fallback, std::string_view key) {
    if (std::isfinite(value)) return;
    log::warn("ostrel_runtime::config",
              "Setting {} {} config.json is not a finite number; using the default {}", key, when, fallback);
    value = fallback;
  };
  fix(c.touch_sensitivity_degrees, defaults.touch_sensitivity_degrees, "touch_sensitivity_degrees");
  fix(c.last_content_zoom, defaults.last_content_zoom, "last_content_zoom");
  fix(c.media_watch_debounce_seconds, defaults.media_watch_debounce_seconds, "media_watch_debounce_seconds");
  if (c.native_menu_pill_y && !std::isfinite(*c.native_menu_pill_y)) {
    log::warn("ostrel_runtime::config",
              "Setting native_menu_pill_y {} config.json is not a finite number; leaving it unset", when);
    c.native_menu_pill_y.reset();
  }
  for (std::size_t i = 0; i < c.content_zoom_by_id.size(); ++i)
    fix(c.content_zoom_by_id[i].zoom, ContentZoomEntry{}.zoom,
        "content_zoom_by_id[" + std::to_string(i) + "].zoom");
}

}  // namespace
}  // namespace ostrel::config

namespace ostrel::json {

using config::Config;
using config::ContentZoomEntry;
using config::RuntimeMode;

const Enum<RuntimeMode>& Describe<RuntimeMode>::enumeration() {
  static const auto e = make_enum<RuntimeMode>(
      "RuntimeMode", {{"standalone", RuntimeMode::Standalone}, {"intuiface", RuntimeMode::Intuiface}});
  return e;
}

// The settings file is read like a generic document: a repeated key keeps its last value and a
// positional array with too many values is a length error.
const Record<ContentZoomEntry>& Describe<ContentZoomEntry>::record() {
  static const auto r =
      make_record<ContentZoomEntry>("ContentZoomEntry",
                                    {
                                        field<&ContentZoomEntry::key>("key"),
                                        field<&ContentZoomEntry::zoom>("zoom"),
                                        field<&ContentZoomEntry::access_order>("access_order", defaulted),
                                    },
                                    {Duplicates::last_wins, Unknown::ignore, Surplus::fewer_elements});
  return r;
}

const Record<Config>& Describe<Config>::record() {
  static const auto r = make_record<Config>(
      "Config",
      {
          field<&Config::schema_version>("schema_version", defaulted),
          field<&Config::mode>("mode", defaulted),
          field<&Config::rest_port>("rest_port", defaulted),
          field<&Config::rest_bind_address>("rest_bind_address", defaulted),
          field<&Config::api_key, config::ApiKeyCodec>("api_key", defaulted),
          field<&Config::public_dashboard_url>("public_dashboard_url", defaulted),
          field<&Config::remote_runtime_id>("remote_runtime_id", defaulted),
          field<&Config::remote_runtime_secret>("remote_runtime_secret", defaulted),
          field<&Config::intuiface_api_key>("intuiface_api_key", defaulted),
          field<&Config::matterport_api_token>("matterport_api_token", defaulted),
          field<&Config::matterport_sdk_key>("matterport_sdk_key", defaulted),
          field<&Config::sketchfab_api_token>("sketchfab_api_token", defaulted),
          field<&Config::setup_password_hash>("setup_password_hash", defaulted),
          field<&Config::intuiface_player_id>("intuiface_player_id", defaulted),
          field<&Config::remote_relay_url>("remote_relay_url", defaulted),
          field<&Config::remote_pairing_url_base>("remote_pairing_url_base", defaulted),
          field<&Config::native_update_manifest_url>("native_update_manifest_url", defaulted),
          field<&Config::shared_texture_enabled>("shared_texture_enabled", defaulted),
          field<&Config::shared_texture_width>("shared_texture_width", defaulted),
          field<&Config::shared_texture_height>("shared_texture_height", defaulted),
          field<&Config::shared_texture_format>("shared_texture_format", defaulted),
          field<&Config::shared_texture_double_buffer>("shared_texture_double_buffer", defaulted),
          field<&Config::runtime_autostart_for_intuiface>("runtime_autostart_for_intuiface", defaulted),
          field<&Config::optional_remote_preview_enabled>("optional_remote_preview_enabled", defaulted),
          field<&Config::target_fps>("target_fps", defaulted),
          field<&Config::touch_sensitivity_degrees>("touch_sensitivity_degrees", defaulted),
          field<&Config::touch_enabled>("touch_enabled", defaulted),
          field<&Config::touch_invert>("touch_invert", defaulted),
          field<&Config::last_profile_id>("last_profile_id", defaulted),
          field<&Config::last_content_id>("last_content_id", defaulted),
          field<&Config::kiosk_mode>("kiosk_mode", defaulted),
          field<&Config::native_menu_pill_y>("native_menu_pill_y", defaulted),
          field<&Config::last_content_zoom>("last_content_zoom", defaulted),
          field<&Config::content_zoom_by_id>("content_zoom_by_id", defaulted),
          field<&Config::content_zoom_access_counter>("content_zoom_access_counter", defaulted),
          field<&Config::media_watch_directory>("media_watch_directory", defaulted),
          field<&Config::media_watch_debounce_seconds>("media_watch_debounce_seconds", defaulted),
          field<&Config::log_level>("log_level", defaulted),
          field<&Config::log_max_size_mb>("log_max_size_mb", defaulted),
          field<&Config::log_max_files>("log_max_files", defaulted),
          field<&Config::allow_private_network_without_key>("allow_private_network_without_key", defaulted),
          field<&Config::ytdlp_download_url>("ytdlp_download_url", defaulted),
          field<&Config::ytdlp_download_sha256>("ytdlp_download_sha256", defaulted),
          field<&Config::ffmpeg_download_url>("ffmpeg_download_url", defaulted),
          field<&Config::ffmpeg_download_sha256>("ffmpeg_download_sha256", defaulted),
          field<&Config::blender_download_url>("blender_download_url", defaulted),
          field<&Config::blender_download_sha256>("blender_download_sha256", defaulted),
          field<&Config::supersplat_site_url>("supersplat_site_url", defaulted),
          field<&Config::supersplat_api_url>("supersplat_api_url", defaulted),
          field<&Config::streetview_rpc_url>("streetview_rpc_url", defaulted),
          field<&Config::streetview_tile_url>("streetview_tile_url", defaulted),
          field<&Config::streetview_photo_url>("streetview_photo_url", defaulted),
          field<&Config::geocoder_url>("geocoder_url", defaulted),
          field<&Config::maps_site_url>("maps_site_url", defaulted,
                                        [](const Config& c) { return !c.maps_site_url.has_value(); }),
          field<&Config::map_tiles_street_url>(
              "map_tiles_street_url", defaulted,
              [](const Config& c) { return !c.map_tiles_street_url.has_value(); }),
          field<&Config::map_tiles_satellite_url>(
              "map_tiles_satellite_url", defaulted,
              [](const Config& c) { return !c.map_tiles_satellite_url.has_value(); }),
          field<&Config::map_tiles_satellite_fallback_urls>(
              "map_tiles_satellite_fallback_urls", defaulted,
              [](const Config& c) { return !c.map_tiles_satellite_fallback_urls.has_value(); }),
          field<&Config::matterport_viewer_origin>("matterport_viewer_origin", defaulted),
          field<&Config::matterport_asset_domains>("matterport_asset_domains", defaulted),
          field<&Config::matterport_model_api_url>(
              "matterport_model_api_url", defaulted,
              [](const Config& c) { return !c.matterport_model_api_url.has_value(); }),
          field<&Config::matterport_discover_origin>("matterport_discover_origin", defaulted),
          field<&Config::intuiface_api_base_url>("intuiface_api_base_url", defaulted),
          field<&Config::intuiface_player_path>("intuiface_player_path", defaulted),
          field<&Config::test_ca_file>("test_ca_file", defaulted,
                                       [](const Config& c) { return !c.test_ca_file.has_value(); }),
          field<&Config::youtube_web_host>("youtube_web_host", defaulted,
                                           [](const Config& c) { return !c.youtube_web_host.has_value(); }),
          field<&Config::test_resolve_overrides>(
              "test_resolve_overrides", defaulted,
              [](const Config& c) { return c.test_resolve_overrides.empty(); }),
          field<&Config::sketchfab_api_url>("sketchfab_api_url", defaulted),
          field<&Config::sketchfab_site_url>("sketchfab_site_url", defaulted),
      },
      {Duplicates::last_wins, Unknown::ignore, Surplus::fewer_elements});
  return r;
}

}  // namespace ostrel::json

namespace ostrel::config {

expected<ParsedConfig, std::string> parse_config_text(std::string_view text) {
  ParsedConfig out;
  out.file_existed = true;
  bool seen = false;
  api_key_seen = &seen;
  auto parsed = json::from_str<Config>(text);
  api_key_seen = nullptr;
  if (!parsed) return unexpected(parsed.error().to_string());
  // The record reader also takes the positional array form, so "[]" would read as every default
  // and the next save would overwrite the file with them, credentials and all. The settings
  // file is an object; anything else is refused like a wrong type and the file stays as it is.
  if (json::Reader probe(text); probe.next() != json::Reader::Next::Object) {
    // The position given is the end of the value, as for every other wrong type.
    if (probe.skip_value()) (void)probe.fail_here("invalid type: sequence, expected struct Config");
    return unexpected(probe.take_error().to_string());
  }
  out.config = std::move(*parsed);
  keep_float_settings_finite(out.config, "read from");
  out.has_api_key_member = seen;
  return out;
}

expected<ParsedConfig, std::string> parse_config(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return ParsedConfig{};
  auto bytes = platform::read_file(path);
  if (!bytes) return unexpected(bytes.error());
  if (!util::is_valid_utf8(*bytes)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return parse_config_text(*bytes);
}

std::string config_to_text(const Config& config) { return json::to_text(config); }

std::string youtube_web_host_of(const Config& config) {
  const std::string_view host = config.youtube_web_host ? trim_unicode(*config.youtube_web_host) : "";
  return host.empty() ? std::string(kDefaultYoutubeWebHost) : std::string(host);
}

std::string maps_site_url_of(const Config& config) {
  std::string_view url = config.maps_site_url ? trim_unicode(*config.maps_site_url) : "";
  while (url.ends_with('/')) url.remove_suffix(1);
  return url.empty() ? std::string(kDefaultMapsSiteUrl) : std::string(url);
}

bool is_usable_model_api_url(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (address.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(address[i]))) != scheme[i]) return false;
  // A host must follow, and the address is sent as it stands: no blanks or control bytes.
  if (address[scheme.size()] == '/' || address[scheme.size()] == '?' || address[scheme.size()] == '#')
    return false;
  for (char c : address)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

std::string matterport_model_api_url_of(const Config& config) {
  const std::string_view given =
      config.matterport_model_api_url ? trim_unicode(*config.matterport_model_api_url) : "";
  return is_usable_model_api_url(given) ? std::string(given) : std::string(kDefaultMatterportModelApiUrl);
}

std::string intuiface_api_base_url_of(const Config& config) {
  const std::string_view base =
      config.intuiface_api_base_url ? trim_unicode(*config.intuiface_api_base_url) : "";
  return base.empty() ? std::string(kDefaultIntuifaceApiBaseUrl) : std::string(base);
}

expected<void, std::string> save_config(const Config& config, const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return unexpected(platform::os_error_text(ec.value()));
  }
  // The settings hold credentials: written owner-only and replaced atomically, so a crash while
  // saving never leaves a truncated file that would stop the next start.
  Config to_save = config;
  keep_float_settings_finite(to_save, "saved to");
  return platform::write_file_atomic(path, config_to_text(to_save));
}

// ---- Setup password ---------------------------------------------------------------------------

std::string hash_setup_password(std::string_view password) { return "sha256:" + util::sha256_hex(password); }

bool setup_password_hash_matches(const std::optional<std::string>& stored, std::string_view computed) {
  if (!stored || computed.empty() || stored->size() != computed.size()) return false;
  // Every byte is compared, whatever the first difference, so the time taken tells nothing.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < computed.size(); ++i)
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>((*stored)[i]) ^ static_cast<unsigned char>(computed[i])));
  return diff == 0;
}

}  // namespace ostrel::config

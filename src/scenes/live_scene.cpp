// The live-scene records and their compact JSON writers.
#include <utility>

#include "scenes/scenes.h"
#include "scenes/scenes_json.h"
#include "util/json_escape.h"

namespace ostrel::scenes {

namespace {

void append_string(std::string& out, std::string_view text) {
  out += '"';
  util::append_json_escaped(out, text);
  out += '"';
}

// ,"key":"text"
void append_member(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":";
  append_string(out, text);
}

void append_bool_member(std::string& out, std::string_view key, bool flag) {
  out += ",\"";
  out += key;
  out += flag ? "\":true" : "\":false";
}

void append_optional_member(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) append_member(out, key, *text);
}

}  // namespace

std::string_view live_scene_provider_json(LiveSceneProvider provider) {
  return provider == LiveSceneProvider::Matterport ? "matterport" : "super_splat";
}

std::string_view live_scene_provider_debug(LiveSceneProvider provider) {
  return provider == LiveSceneProvider::Matterport ? "Matterport" : "SuperSplat";
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void make_live_scene_info(std::optional<LiveSceneInfo>& slot, LiveSceneRef scene,
                          bool native_projection_available, std::string_view projection_status,
                          std::string_view projection_message, std::chrono::system_clock::time_point now) {
  LiveSceneInfo info;
  info.provider = scene.provider;
  info.id = std::move(scene.id);
  info.title = std::move(scene.title);
  info.source_url = std::move(scene.source_url);
  info.embed_url = std::move(scene.embed_url);
  info.native_projection_available = native_projection_available;
  info.projection_status = std::string(projection_status);
  info.projection_message = std::string(projection_message);
  info.loaded_at_unix_ms = unix_ms(now);
  slot = std::move(info);
}

void serialize_live_scene_provider(LiveSceneProvider provider, std::string& out) {
  out += "\"provider\":";
  append_string(out, live_scene_provider_json(provider));
}

void serialize_movement_available(bool flag, std::string& out) {
  out += flag ? "\"movement_available\":true" : "\"movement_available\":false";
}

void serialize_live_scene_info(const LiveSceneInfo& info, std::string& out) {
  out += json::compact_text(json::to_text(info));
}

void serialize_live_scene_summary(const LiveSceneSummary& s, std::string& out) {
  out += '{';
  serialize_live_scene_provider(s.provider, out);
  append_member(out, "id", s.id);
  append_member(out, "title", s.title);
  append_member(out, "source_url", s.source_url);
  append_member(out, "embed_url", s.embed_url);
  append_optional_member(out, "creator", s.creator);
  append_optional_member(out, "thumbnail_url", s.thumbnail_url);
  append_optional_member(out, "summary", s.summary);
  append_optional_member(out, "description", s.description);
  append_optional_member(out, "address", s.address);
  append_optional_member(out, "location", s.location);
  append_bool_member(out, "native_projection_available", s.native_projection_available);
  append_member(out, "projection_status", s.projection_status);
  append_member(out, "projection_message", s.projection_message);
  out += '}';
}

std::string live_scene_search_text(const std::vector<LiveSceneSummary>& results, std::string_view message) {
  std::string out = "{\"results\":[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) out += ',';
    serialize_live_scene_summary(results[i], out);
  }
  out += "],\"count\":";
  out += std::to_string(results.size());
  out += ",\"message\":";
  append_string(out, message);
  out += '}';
  return out;
}

std::string live_scene_state_text(const std::optional<LiveSceneInfo>& active) {
  std::string out = "{\"active\":";
  if (active) {
    serialize_live_scene_info(*active, out);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace ostrel::scenes

// ---- Record descriptions ----------------------------------------------------------------------

namespace ostrel::json {

using scenes::LiveSceneInfo;
using scenes::LiveSceneProvider;

const Enum<LiveSceneProvider>& Describe<LiveSceneProvider>::enumeration() {
  static const auto e = make_enum<LiveSceneProvider>(
      "LiveSceneProvider",
      {{"super_splat", LiveSceneProvider::SuperSplat}, {"matterport", LiveSceneProvider::Matterport}});
  return e;
}

const Record<LiveSceneInfo>& Describe<LiveSceneInfo>::record() {
  // Optional members are left out while absent.
  static const auto r = make_record<LiveSceneInfo>(
      "LiveSceneInfo",
      {
          field<&LiveSceneInfo::provider>("provider"),
          field<&LiveSceneInfo::id>("id"),
          field<&LiveSceneInfo::title>("title"),
          field<&LiveSceneInfo::source_url>("source_url"),
          field<&LiveSceneInfo::embed_url>("embed_url"),
          field<&LiveSceneInfo::native_projection_available>("native_projection_available"),
          field<&LiveSceneInfo::projection_status>("projection_status"),
          field<&LiveSceneInfo::projection_message>("projection_message"),
          field<&LiveSceneInfo::native_asset_kind>(
              "native_asset_kind", defaulted, [](const LiveSceneInfo& i) { return !i.native_asset_kind; }),
          field<&LiveSceneInfo::graph_source>("graph_source", defaulted,
                                              [](const LiveSceneInfo& i) { return !i.graph_source; }),
          field<&LiveSceneInfo::movement_available>(
              "movement_available", defaulted, [](const LiveSceneInfo& i) { return !i.movement_available; }),
          field<&LiveSceneInfo::current_sweep_id>("current_sweep_id", defaulted,
                                                  [](const LiveSceneInfo& i) { return !i.current_sweep_id; }),
          field<&LiveSceneInfo::movement_status>("movement_status", defaulted,
                                                 [](const LiveSceneInfo& i) { return !i.movement_status; }),
          field<&LiveSceneInfo::permission_source>(
              "permission_source", defaulted, [](const LiveSceneInfo& i) { return !i.permission_source; }),
          field<&LiveSceneInfo::loaded_at_unix_ms>("loaded_at_unix_ms"),
      });
  return r;
}

}  // namespace ostrel::json

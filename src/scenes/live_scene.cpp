// The live-scene records and their compact JSON writers.
#include <utility>

#include "scenes/scenes.h"
#include "scenes/scenes_json.h"
#include "util/json_escape.h"

namespace ostrel::scenes {

namespace {

// The answers of the scene searches and of the active-scene route, as records.
struct LiveSceneSearch {
  std::vector<LiveSceneSummary> results;
  std::uint64_t count = 0;
  std::string message;
};

struct LiveSceneState {
  std::optional<LiveSceneInfo> active;
};

}  // namespace
}  // namespace ostrel::scenes

template <>
struct ostrel::json::Describe<ostrel::scenes::LiveSceneSearch> {
  static const Record<ostrel::scenes::LiveSceneSearch>& record() {
    using R = ostrel::scenes::LiveSceneSearch;
    static const auto r = make_record<R>(
        "LiveSceneSearch",
        {field<&R::results>("results"), field<&R::count>("count"), field<&R::message>("message")});
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::scenes::LiveSceneState> {
  static const Record<ostrel::scenes::LiveSceneState>& record() {
    using R = ostrel::scenes::LiveSceneState;
    static const auto r = make_record<R>("LiveSceneState", {field<&R::active>("active")});
    return r;
  }
};

namespace ostrel::scenes {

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

void serialize_live_scene_info(const LiveSceneInfo& info, std::string& out) {
  out += json::compact_text(json::to_text(info));
}

void serialize_live_scene_summary(const LiveSceneSummary& s, std::string& out) {
  out += json::compact_text(json::to_text(s));
}

std::string live_scene_search_text(const std::vector<LiveSceneSummary>& results, std::string_view message) {
  return json::compact_text(json::to_text(LiveSceneSearch{results, results.size(), std::string(message)}));
}

std::string live_scene_state_text(const std::optional<LiveSceneInfo>& active) {
  return json::compact_text(json::to_text(LiveSceneState{active}));
}

}  // namespace ostrel::scenes

// ---- Record descriptions ----------------------------------------------------------------------

namespace ostrel::json {

using scenes::LiveSceneInfo;
using scenes::LiveSceneProvider;
using scenes::LiveSceneSummary;

const Enum<LiveSceneProvider>& Describe<LiveSceneProvider>::enumeration() {
  static const auto e = make_enum<LiveSceneProvider>(
      "LiveSceneProvider",
      {{"super_splat", LiveSceneProvider::SuperSplat}, {"matterport", LiveSceneProvider::Matterport}});
  return e;
}

const Record<LiveSceneSummary>& Describe<LiveSceneSummary>::record() {
  using S = LiveSceneSummary;
  // Optional members are left out while absent.
  static const auto r = make_record<S>(
      "LiveSceneSummary",
      {
          field<&S::provider>("provider"),
          field<&S::id>("id"),
          field<&S::title>("title"),
          field<&S::source_url>("source_url"),
          field<&S::embed_url>("embed_url"),
          field<&S::creator>("creator", defaulted, [](const S& s) { return !s.creator; }),
          field<&S::thumbnail_url>("thumbnail_url", defaulted, [](const S& s) { return !s.thumbnail_url; }),
          field<&S::summary>("summary", defaulted, [](const S& s) { return !s.summary; }),
          field<&S::description>("description", defaulted, [](const S& s) { return !s.description; }),
          field<&S::address>("address", defaulted, [](const S& s) { return !s.address; }),
          field<&S::location>("location", defaulted, [](const S& s) { return !s.location; }),
          field<&S::native_projection_available>("native_projection_available"),
          field<&S::projection_status>("projection_status"),
          field<&S::projection_message>("projection_message"),
      });
  return r;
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

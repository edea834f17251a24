// JSON descriptions of the live-scene record, for code that writes it inside a record of its own
// (serialize_live_scene_info writes it alone).
#pragma once
#include "json/json.h"
#include "scenes/scenes.h"

namespace ostrel::json {

template <>
struct Describe<scenes::LiveSceneProvider> {
  static const Enum<scenes::LiveSceneProvider>& enumeration();  // "super_splat", "matterport"
};

// Declared member order; absent optional members are left out, never written as null.
template <>
struct Describe<scenes::LiveSceneInfo> {
  static const Record<scenes::LiveSceneInfo>& record();
};

// Declared member order; absent optional members are left out.
template <>
struct Describe<scenes::LiveSceneSummary> {
  static const Record<scenes::LiveSceneSummary>& record();
};

}  // namespace ostrel::json

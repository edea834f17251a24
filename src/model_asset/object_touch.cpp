// Fingers on objects: the bookkeeping of the touches that landed on an object and the
// arithmetic of one drag step (move, and with two fingers twist and pinch).
#include <algorithm>
#include <cmath>

#include "model_asset/model_asset.h"

namespace ostrel::model_asset {

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;

// The unit right vector; (1, 0, 0) for one of no usable length.
Vec3 unit_right(const Vec3& right) {
  const float length = std::sqrt(right[0] * right[0] + right[1] * right[1] + right[2] * right[2]);
  Vec3 v{0.0f, 0.0f, 0.0f};
  if (std::isfinite(length) && length > 0.0f) v = {right[0] / length, right[1] / length, right[2] / length};
  if (!(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] > 0.001f)) v = {1.0f, 0.0f, 0.0f};
  return v;
}

}  // namespace

std::vector<SceneObject> begin_object_touch(ObjectTouchMap& touches, std::uint64_t touch_id,
                                            const Uuid& object_id, double x, double y, ObjectScene& scene) {
  touches[touch_id] = ObjectTouch{object_id, {x, y}};
  (void)select_scene_object(scene, object_id);
  return visible_scene_objects(scene.objects);
}

std::optional<std::vector<SceneObject>> drag_object_by_touch(ObjectTouchMap& touches, std::uint64_t touch_id,
                                                             double x, double y, const Vec3& right,
                                                             std::vector<SceneObject>& objects) {
  const auto entry = touches.find(touch_id);
  if (entry == touches.end()) return std::nullopt;
  ObjectTouch& touch = entry->second;
  const auto fingers = std::count_if(touches.begin(), touches.end(),
                                     [&](const auto& t) { return t.second.object_id == touch.object_id; });
  const auto object = std::find_if(objects.begin(), objects.end(),
                                   [&](const SceneObject& o) { return o.id == touch.object_id; });
  if (object == objects.end()) return std::nullopt;  // deleted meanwhile

  const auto dx = static_cast<float>(x - touch.last_position[0]);
  const auto dy = static_cast<float>(y - touch.last_position[1]);
  const Vec3 r = unit_right(right);
  ObjectTransform t = object->transform;
  if (fingers <= 1) {
    for (int a = 0; a < 3; ++a) t.position_m[a] += r[a] * (kTouchMoveGainMPerPx * dx);
    t.position_m[1] += -kTouchMoveGainMPerPx * dy;
  } else {
    const auto partner = std::find_if(touches.begin(), touches.end(),
                                      [&](const auto& other) { return other.first != touch_id; });
    if (partner == touches.end()) return std::nullopt;
    const auto& p = partner->second.last_position;
    const double old_x = touch.last_position[0] - p[0], old_y = touch.last_position[1] - p[1];
    const double new_x = x - p[0], new_y = y - p[1];
    auto twist = static_cast<float>(kRadiansToDegrees * std::atan2(new_y, new_x) -
                                    kRadiansToDegrees * std::atan2(old_y, old_x));
    while (twist > 180.0f) twist -= 360.0f;
    while (twist < -180.0f) twist += 360.0f;
    const float new_length = std::max(static_cast<float>(std::hypot(new_x, new_y)), kPinchDistanceFloorPx);
    const float old_length = std::max(static_cast<float>(std::hypot(old_x, old_y)), kPinchDistanceFloorPx);
    const float factor = std::clamp(new_length / old_length, kPinchStepMin, kPinchStepMax);
    for (int a = 0; a < 3; ++a) t.position_m[a] += r[a] * (kTouchMoveGainMPerPx * dx * kTwoFingerMoveFactor);
    t.position_m[1] += -kTouchMoveGainMPerPx * dy * kTwoFingerMoveFactor;
    t.rotation_degrees[0] += twist;
    t.scale *= factor;
  }
  touch.last_position = {x, y};
  (void)apply_object_transform(objects, touch.object_id, t);
  return visible_scene_objects(objects);
}

}  // namespace ostrel::model_asset

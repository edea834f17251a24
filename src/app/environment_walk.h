// The walking rule of the walkable environment: one move request (metres forward and sideways
// relative to the view heading) becomes the viewer's new position, or is refused where it would
// leave the environment, find no floor, climb or drop too far, or pass through a wall. Pure;
// the loop applies the result to the renderer and the object scene.
#pragma once
#include <optional>

#include "renderer/renderer.h"

namespace ostrel::app {

inline constexpr float kWalkMaxStepM = 5.0f;      // per axis and request
inline constexpr float kWalkWallMarginM = 0.22f;  // kept inside the environment's box
inline constexpr float kWalkMaxRiseM = 0.45f;
inline constexpr float kWalkMaxDropM = 1.2f;
inline constexpr float kWalkEyeHeightM = 1.6f;  // above the floor walked on

// The position after one step from `position` (metres) at view heading `heading_deg` (degrees,
// any range; forward at heading 0 is towards -z, strafe towards +x); none when the rule refuses
// the step, which leaves the viewer where it was.
std::optional<renderer::Vec3> walk_environment_step(const renderer::EnvironmentGeometry& geometry,
                                                    const renderer::Vec3& position, float heading_deg,
                                                    float forward_m, float strafe_m);

}  // namespace ostrel::app

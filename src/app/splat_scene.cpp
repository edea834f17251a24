#include "app/splat_scene.h"

#include <algorithm>
#include <cmath>

#include "app/frame_view.h"
#include "app/loop_message.h"
#include "app/shown.h"
#include "renderer/renderer.h"
#include "util/log.h"

namespace ostrel::app {

namespace {

constexpr float kMaxStepM = 5.0f;
constexpr float kMaxOffsetM = 50.0f;

float step_distance(float v) { return std::isfinite(v) ? std::clamp(v, -kMaxStepM, kMaxStepM) : 0.0f; }

}  // namespace

std::array<float, 3> move_splat_camera(const renderer::Renderer& r, runtime::SharedState& state,
                                       float forward_m, float strafe_m, float lift_m) {
  // The view heading, already wrapped into -180..180, in radians.
  const float theta =
      renderer::view_heading(r.view_state(frame_view_of(state))) * renderer::kDegreesToRadians;
  const float f = step_distance(forward_m);
  const float s = step_distance(strafe_m);
  const float l = step_distance(lift_m);
  const std::array<float, 3> step{std::cos(theta) * s - std::sin(theta) * f, l,
                                  -std::sin(theta) * s - std::cos(theta) * f};
  if (!std::isfinite(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]))
    return state.splat_camera_position;
  std::array<float, 3> camera = state.splat_camera_position;
  for (int a = 0; a < 3; ++a) camera[a] = std::clamp(camera[a] + step[a], -kMaxOffsetM, kMaxOffsetM);
  move_splat_camera_to(state, camera);
  return camera;
}

void SplatOrdering::scene_shown(const runtime::SharedStateHandle& state,
                                std::shared_ptr<const gaussian_splat::SplatScene> scene) {
  if (!reorderer_) {
    if (!scene) return;
    auto sender = state.with_read([](const runtime::SharedState& s) { return s.loop_command_sender; });
    if (!sender) {
      log::debug("ostrel_runtime", "No command channel: the splat draw order stays fixed at the origin");
      return;
    }
    reorderer_ = std::make_unique<gaussian_splat::SplatReorderer>(
        [tx = *sender](std::shared_ptr<const gaussian_splat::SplatScene> shown, gaussian_splat::Vec3 camera,
                       std::shared_ptr<const std::vector<gaussian_splat::SplatInstance>> ordered) {
          tx.send(loop_message(ApplySplatOrder{std::move(shown), camera, std::move(ordered)}));
        });
  }
  reorderer_->set_scene(std::move(scene));
}

void SplatOrdering::camera_moved(std::array<float, 3> camera) {
  if (reorderer_) reorderer_->camera_moved(camera);
}

}  // namespace ostrel::app

// The loop's side of Gaussian splat scenes: moving the splat camera through the scene, and
// keeping the shown scene's draw order right for the camera once it rests.
#pragma once
#include <array>
#include <memory>
#include <mutex>

#include "gaussian_splat/gaussian_splat.h"
#include "runtime/shared_state.h"

namespace ostrel::renderer {
class Renderer;
}

namespace ostrel::app {

// Moves the shared state's splat camera by forward, sideways and vertical distances (metres),
// relative to the view heading the renderer shows for that state's yaw: each distance is
// clamped to -5..5 (a non-finite one counts as 0) and each coordinate of the result to -50..50.
// Stores and returns the new position. The caller holds the shared state's write lock.
std::array<float, 3> move_splat_camera(const renderer::Renderer& r, runtime::SharedState& state,
                                       float forward_m, float strafe_m, float lift_m);

// Re-orders the shown splat scene for the splat camera on a worker thread (started with the
// first scene) once the camera rests; each result comes back to the loop as
// ApplySplatOrder (app/loop_message.h) on the shared state's command sender. Loop thread only.
class SplatOrdering {
 public:
  // The scene now shown (none once it is gone).
  void scene_shown(const runtime::SharedStateHandle& state,
                   std::shared_ptr<const gaussian_splat::SplatScene> scene);
  // The splat camera moved to `camera` (metres, which are scene units).
  void camera_moved(std::array<float, 3> camera);

 private:
  std::unique_ptr<gaussian_splat::SplatReorderer> reorderer_;
};

}  // namespace ostrel::app

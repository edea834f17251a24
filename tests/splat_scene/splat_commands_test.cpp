// The loop's splat commands on the offscreen dispatcher: loading a scene from a file, moving the
// splat camera (with the re-order that follows it), and unloading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/dispatch.h"
#include "gaussian_splat/gaussian_splat.h"
#include "renderer/renderer.h"
#include "runtime/status_push.h"
#include "support/log_capture.h"
#include "support/offscreen_dispatch.h"
#include "support/status_capture.h"

namespace ostrel::app {

using namespace ostrel::runtime;
namespace {

using RC = RuntimeCommand;
using Vec3 = std::array<float, 3>;

using test::drain;
using test::subscribe_status;

// A .splat file of two splats, at z = -10 and z = +10 (after recentring: -2 and +2).
std::string two_splat_file() {
  std::string out;
  for (float z : {-10.0f, 10.0f}) {
    const float rec[6] = {0.0f, 0.0f, z, 0.1f, 0.1f, 0.1f};
    out.append(reinterpret_cast<const char*>(rec), sizeof(rec));
    out += std::string("\xff\x00\x00\xff\xff\x80\x80\x80", 8);
  }
  return out;
}

class SplatCommands : public test::OffscreenDispatchTest {
 protected:
  SplatCommands() : OffscreenDispatchTest(480, 270) {}
  void SetUp() override {
    OffscreenDispatchTest::SetUp();
    if (IsSkipped()) return;
    status_rx.emplace(subscribe_status(shared));
  }

  std::shared_ptr<const gaussian_splat::SplatScene> load_scene() {
    test::write_text(dir / "two.splat", two_splat_file());
    auto scene = gaussian_splat::load_splat_file(dir / "two.splat");
    EXPECT_TRUE(scene) << scene.error().text();
    return scene ? *scene : nullptr;
  }
  Vec3 shared_camera() {
    return shared.with_read([](const SharedState& s) { return s.splat_camera_position; });
  }
  float first_uploaded_z() {
    const auto bytes = renderer->queue.read_buffer(*renderer->splats.instance_buffer);
    gaussian_splat::SplatInstance first;
    std::memcpy(&first, bytes.data(), sizeof(first));
    return first.center[2];
  }

  std::optional<StatusReceiver> status_rx;
};

TEST_F(SplatCommands, LoadShowsTheSceneAndUnloadHidesIt) {
  auto scene = load_scene();
  ASSERT_TRUE(scene);
  drain(*status_rx);
  test::LogCapture capture;
  send(RC::LoadSplatScene{scene});
  EXPECT_EQ(capture.containing("Gaussian splat scene loaded: 2 splats (splat)").size(), 1u);
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::GaussianSplat);
  EXPECT_EQ(drain(*status_rx), 1u);
  shared.with_read([](const SharedState& s) {
    EXPECT_EQ(s.playback_state, PlaybackState::Playing);
    EXPECT_EQ(s.state, RuntimeState::Playing);
    EXPECT_FALSE(s.current_content.has_value());
    EXPECT_TRUE(s.projection_window_visible);
  });

  send(RC::SplatMove{1.0f, 0.0f, 0.0f});
  send(RC::UnloadSplats{});
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  EXPECT_FALSE(renderer->splats.instance_buffer);
  EXPECT_EQ(shared_camera(), (Vec3{0, 0, 0}));
  shared.with_read([](const SharedState& s) {
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_FALSE(s.projection_window_visible);
  });
}

TEST_F(SplatCommands, MovesAreClampedTurnedAndPublished) {
  struct Case {
    std::string name;
    float yaw;
    std::vector<RC::SplatMove> moves;
    Vec3 expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"forward 8 moves 5 towards -z", 0, {{8, 0, 0}}, {0, 0, -5}},
      {"ten steps stop at -50", 0, std::vector<RC::SplatMove>(11, RC::SplatMove{5, 0, 0}), {0, 0, -50}},
      {"a move with an infinite lift is ignored whole", 0, {{1, 0, inf}}, {0, 0, 0}},
      {"sideways moves towards +x", 0, {{0, 2, 0}}, {2, 0, 0}},
      {"heading 90: forward towards -x", 90, {{1, 0, 0}}, {-1, 0, 0}},
      {"nothing", 0, {{0, 0, 0}}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(RC::ResetView{});
    send(RC::SetYaw{c.yaw});
    drain(*status_rx);
    for (const auto& m : c.moves) send(m);
    const auto finite = std::ranges::count_if(c.moves, [](const RC::SplatMove& m) {
      return std::isfinite(m.forward_m) && std::isfinite(m.strafe_m) && std::isfinite(m.lift_m);
    });
    EXPECT_EQ(drain(*status_rx), static_cast<std::size_t>(finite));
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(shared_camera()[a], c.expected[a], 1e-5);
    }
  }
}

TEST_F(SplatCommands, DrawOrderFollowsTheCameraOnceItRests) {
  auto scene = load_scene();
  ASSERT_TRUE(scene);
  send(RC::LoadSplatScene{scene});
  // From the origin both splats are 2 away: scene order, the one at z = -2 first.
  EXPECT_EQ(first_uploaded_z(), -2.0f);
  // Moved to z = +1 the splat at -2 is the farther one; moved to z = -1, the one at +2.
  send(RC::SplatMove{-1.0f, 0.0f, 0.0f});
  send(RC::SplatMove{2.0f, 0.0f, 0.0f});
  ASSERT_TRUE(pump_until([&] { return first_uploaded_z() == 2.0f; }));
  // Back at the origin the order is the upload's again.
  send(RC::ResetView{});
  ASSERT_TRUE(pump_until([&] { return first_uploaded_z() == -2.0f; }));
}

}  // namespace
}  // namespace ostrel::app

// A splat scene on the real projection window: a one-splat red PLY, loaded and sent to the loop
// as the splat load does, shows red in the middle of the front wall's viewport.
#include <gtest/gtest.h>

#include <thread>

#include "gaussian_splat/gaussian_splat.h"
#include "support/window_harness.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeCommand;

class SplatWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
  }
  PrivateDisplay display_;
};

TEST_F(SplatWindowTest, OneRedSplatShowsInTheMiddleOfTheFrontWall) {
  LoopFixture fx;
  write_text(fx.data / "red.ply",
             "ply\nformat ascii 1.0\nelement vertex 1\nproperty uchar red\nproperty uchar green\n"
             "property uchar blue\nproperty float opacity\nend_header\n255 0 0 10\n");
  auto scene = gaussian_splat::load_splat_file(fx.data / "red.ply");
  ASSERT_TRUE(scene) << scene.error().text();
  std::optional<WindowImage> shot;
  bool red = false;
  std::thread controller([&] {
    if (wait_until([&] { return fx.frames.load() > 0; }, 30s)) {
      auto id = find_projection_window(10s);
      if (id) {
        fx.sender.send(RuntimeCommand::LoadSplatScene{*scene});
        // The scene's one splat sits at its centre, where the viewer stands: one step back
        // puts it 1 m straight ahead.
        fx.sender.send(RuntimeCommand::SplatMove{-1.0f, 0.0f, 0.0f});
        red = wait_until(
            [&] {
              shot = capture_window(*id);
              if (!shot) return false;
              const auto p = shot->at(960, 540);  // the front wall's viewport is the middle third
              return WindowImage::red(p) > 200 && WindowImage::green(p) < 60 && WindowImage::blue(p) < 60;
            },
            20s);
      }
    }
    fx.sender.send(RuntimeCommand::Shutdown{});
  });
  EXPECT_EQ(app::run_standalone_window(fx.inputs()), 0);
  controller.join();
  EXPECT_TRUE(red);
  if (shot && !red) {
    const auto p = shot->at(960, 540);
    ADD_FAILURE() << "centre pixel " << WindowImage::red(p) << "," << WindowImage::green(p) << ","
                  << WindowImage::blue(p);
  }
}

}  // namespace
}  // namespace ostrel::test

// The projection window on a real X server: attributes, start-up log lines, the test pattern
// after a yaw change, the transparent hidden projection, and shutdown by Ctrl+Q.
#include <gtest/gtest.h>

#include <thread>

#include "app/status_push.h"
#include "window_harness.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using app::RuntimeCommand;

class ProjectionWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
  }
  PrivateDisplay display_;
};

// The colour of one pixel of a PNG as "r,g,b" (0..255) through ImageMagick.
std::optional<std::string> pixel(const std::filesystem::path& png, int x, int y) {
  auto out = run_tool("convert", {png.string(), "-format", "%[fx:int(255*p{" + std::to_string(x) + "," +
                                                               std::to_string(y) + "}.r)],%[fx:int(255*p{" +
                                                               std::to_string(x) + "," + std::to_string(y) +
                                                               "}.g)],%[fx:int(255*p{" + std::to_string(x) + "," +
                                                               std::to_string(y) + "}.b)]",
                                  "info:"});
  return out;
}

TEST_F(ProjectionWindowTest, OpensBorderlessWindowAndShowsTurnedTestPattern) {
  LoopFixture fx;
  if (!std::getenv("H7_NOCAPTURE")) testing::internal::CaptureStderr();
  std::string xwininfo, shot_dir = ::testing::TempDir();
  std::thread controller([&] {
    ASSERT_TRUE(wait_until([&] { return fx.frames.load() > 0; }, 30s));
    auto id = find_projection_window(10s);
    ASSERT_TRUE(id);
    xwininfo = run_tool("xwininfo", {"-id", *id}).value_or("");
    // Calibration shows the test pattern; the player stop shows the projection.
    fx.sender.send(RuntimeCommand::OpenCalibrationWizard{});
    fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});
    fx.sender.send(RuntimeCommand::SetYaw{30.0f});
    const int seen = fx.frames.load();
    wait_until([&] { return fx.frames.load() > seen + 5; }, 10s);
    run_tool("import", {"-window", "root", shot_dir + "/pattern.png"});
    fx.sender.send(RuntimeCommand::Shutdown{});
  });
  const int rc = app::run_standalone_window(fx.inputs());
  controller.join();
  const std::string log = std::getenv("H7_NOCAPTURE") ? std::string() : testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(xwininfo.find("-geometry 1920x1080+0+0"), std::string::npos) << xwininfo;
  EXPECT_NE(log.find("Mosaic extent: "), std::string::npos);
  EXPECT_NE(log.find("Borderless windowed projection bounds: "), std::string::npos);
  EXPECT_NE(log.find("Renderer ready."), std::string::npos);
  EXPECT_NE(log.find("Projection window created in pill-only mode; waiting for dashboard/viewer activation."), std::string::npos);
  EXPECT_EQ(fx.shutdowns.load(), 1);
  // The default room's three viewports (640 px each) all show the tinted grid, turned by the
  // yaw so that each wall's quad no longer fills its viewport: the left edge of every viewport
  // is background, its middle is pattern.
  const auto shot = std::filesystem::path(shot_dir) / "pattern.png";
  for (int vp = 0; vp < 3; ++vp) {
    EXPECT_EQ(pixel(shot, vp * 640 + 20, 300).value_or("?"), "0,0,0") << "viewport " << vp;
    EXPECT_NE(pixel(shot, vp * 640 + 400, 300).value_or("0,0,0"), "0,0,0") << "viewport " << vp;
  }
}

}  // namespace
}  // namespace ostrel::test

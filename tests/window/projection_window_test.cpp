// The projection window on a real X server: attributes, start-up log lines, the test pattern
// after a yaw change, the transparent hidden projection, and shutdown by Ctrl+Q.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/wizard_hotkey.h"
#include "platform/hotkey.h"
#include "platform/input_shape.h"
#include "renderer/overlay_region.h"
#include "runtime/status_push.h"
#include "support/log_capture.h"
#include "support/window_harness.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeCommand;

class ProjectionWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
  }
  PrivateDisplay display_;
};

// The colour of one pixel of a PNG as "r,g,b" (0..255) through ImageMagick.
std::optional<std::string> pixel(const std::filesystem::path& png, int x, int y) {
  auto out = run_tool(
      "convert", {png.string(), "-format",
                  "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.r)],%[fx:int(255*p{" +
                      std::to_string(x) + "," + std::to_string(y) + "}.g)],%[fx:int(255*p{" +
                      std::to_string(x) + "," + std::to_string(y) + "}.b)]",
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
    EXPECT_TRUE(fx.wait_drawn([](const LoopFixture::Drawn& d) {
      return d.state == runtime::RuntimeState::Calibrating && d.projection_visible && d.yaw_degrees == 30.0f;
    }));
    run_tool("import", {"-window", "root", shot_dir + "/pattern.png"});
    fx.sender.send(RuntimeCommand::Shutdown{});
  });
  const int rc = app::run_standalone_window(fx.inputs());
  controller.join();
  const std::string log =
      std::getenv("H7_NOCAPTURE") ? std::string() : testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(xwininfo.find("-geometry 1920x1080+0+0"), std::string::npos) << xwininfo;
  EXPECT_NE(log.find("Mosaic extent: "), std::string::npos);
  EXPECT_NE(log.find("Borderless windowed projection bounds: "), std::string::npos);
  EXPECT_NE(log.find("Renderer ready."), std::string::npos);
  EXPECT_NE(log.find("Projection window created in pill-only mode; waiting for dashboard/viewer activation."),
            std::string::npos);
  EXPECT_EQ(fx.shutdowns_seen(), 1);
  // The default room's three viewports (640 px each) all show the tinted grid, turned by the
  // yaw so that each wall's quad no longer fills its viewport: the left edge of every viewport
  // is background, its middle is pattern (looked at below the wizard's window, which ends at
  // y 808).
  const auto shot = std::filesystem::path(shot_dir) / "pattern.png";
  for (int vp = 0; vp < 3; ++vp) {
    EXPECT_EQ(pixel(shot, vp * 640 + 20, 900).value_or("?"), "0,0,0") << "viewport " << vp;
    EXPECT_NE(pixel(shot, vp * 640 + 400, 900).value_or("0,0,0"), "0,0,0") << "viewport " << vp;
  }
}

}  // namespace
}  // namespace ostrel::test

namespace ostrel::test {
namespace {

TEST_F(ProjectionWindowTest, HiddenProjectionIsTransparentAndCtrlQShutsDown) {
  LoopFixture fx;
  auto in = fx.inputs();
  const std::string shot = ::testing::TempDir() + "/hidden.png";
  bool by_key = false;
  std::optional<int> depth;
  std::optional<WindowImage> pixels;
  std::thread controller([&] {
    ASSERT_TRUE(wait_until([&] { return fx.frames.load() > 0; }, 30s));
    auto id = find_projection_window(10s);
    ASSERT_TRUE(id);
    // The wizard draws the test pattern and shows the projection; hidden again, nothing of the
    // pattern is drawn.
    fx.sender.send(RuntimeCommand::OpenCalibrationWizard{});
    EXPECT_TRUE(fx.wait_drawn([](const LoopFixture::Drawn& d) {
      return d.state == runtime::RuntimeState::Calibrating && d.projection_visible;
    }));
    fx.shared.with_write([](runtime::SharedState& s) { s.projection_window_visible = false; });
    EXPECT_TRUE(fx.wait_drawn([](const LoopFixture::Drawn& d) {
      return d.state == runtime::RuntimeState::Calibrating && !d.projection_visible;
    }));
    // The frame reaches the X server after its swap, which a loaded server may take a while to
    // show: the outside tool takes its picture once the window shows the cleared frame.
    EXPECT_TRUE(wait_until(
        [&] {
          const auto now = capture_window(*id);
          return now && now->at(1000, 300) == 0u && now->at(1600, 300) == 0u;
        },
        10s));
    run_tool("import", {"-window", *id, shot});
    depth = window_depth_of(*id);
    pixels = capture_window(*id);
    key_on(*id, "ctrl+q");
    by_key = wait_until([&] { return fx.shutdowns->load() > 0; }, 10s);
    // Not ended by the key: end it so that the test cannot hang.
    if (!by_key) fx.sender.send(RuntimeCommand::Shutdown{});
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();
  EXPECT_TRUE(by_key);
  EXPECT_EQ(fx.shutdowns_seen(), 1);
  EXPECT_EQ(fx.shared.with_read([](const runtime::SharedState& s) { return s.state; }),
            runtime::RuntimeState::ShuttingDown);
  // The window's pixels are cleared to (0, 0, 0, 0): nothing of the pattern is drawn, and the
  // window's visual carries the alpha that lets the desktop show through. The wizard's own
  // window sits at the top left (up to x 752), over the hidden projection.
  for (int x : {1000, 1600}) EXPECT_EQ(pixel(shot, x, 300).value_or("?"), "0,0,0") << x;
  EXPECT_EQ(depth, 32);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->depth, 32);
  for (int x : {1000, 1600, 1915})
    for (int y : {5, 300, 1075}) EXPECT_EQ(pixels->at(x, y), 0u) << x << "," << y;
}

// Which pixels a list of rectangles covers, as a set over the window.
std::vector<bool> coverage(const std::vector<platform::ShapeRect>& rects, int w, int h) {
  std::vector<bool> on(static_cast<std::size_t>(w) * h, false);
  for (const auto& r : rects)
    for (int y = std::max(r.top, 0); y < std::min(r.bottom, h); ++y)
      for (int x = std::max(r.left, 0); x < std::min(r.right, w); ++x)
        on[static_cast<std::size_t>(y) * w + x] = true;
  return on;
}

TEST_F(ProjectionWindowTest, HiddenProjectionTakesInputOnlyOnTheOverlay) {
  LoopFixture fx;
  auto in = fx.inputs();
  // The overlay reports one panel and the menu pill, in window points.
  struct FixedOverlay : app::OperatorOverlay {
    void draw(app::OverlayFrameInput& frame, app::OperatorUiState&) override {
      frame.overlay_panel_rects.push_back({100.0f, 100.0f, 400.0f, 300.0f});
      frame.pill_rect = app::PointBox{0.0f, 500.0f, 200.0f, 540.0f};
    }
  };
  in.operator_ui = std::make_shared<FixedOverlay>();
  std::optional<std::vector<platform::ShapeRect>> hidden, shown, hidden_again;
  bool remapped = false;
  testing::internal::CaptureStderr();
  fx.run(std::move(in), [&] {
    auto id = find_projection_window(10s);
    ASSERT_TRUE(id);
    const std::uint64_t xid = std::stoull(*id, nullptr, 0);
    const auto shape = [&] {
      auto r = platform::window_input_shape_by_id(xid);
      return r ? std::optional(*r) : std::nullopt;
    };
    const auto drawn_visible = [&](bool visible) {
      EXPECT_TRUE(
          fx.wait_drawn([&](const LoopFixture::Drawn& d) { return d.projection_visible == visible; }));
    };
    drawn_visible(false);
    hidden = shape();
    fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});  // shows the projection
    drawn_visible(true);
    shown = shape();
    // Hiding the projection keeps the window on screen, also after something unmapped it.
    run_tool("xdotool", {"windowunmap", "--sync", *id});
    fx.sender.send(RuntimeCommand::UnloadActiveModule{});
    fx.sender.send(RuntimeCommand::UnloadActiveModule{});  // hidden already: no second line
    remapped = find_projection_window(10s).has_value();
    drawn_visible(false);
    hidden_again = shape();
  });
  const std::string log = testing::internal::GetCapturedStderr();

  renderer::OverlayRegionInputs expected_in;
  expected_in.panel_rects.push_back({100.0f, 100.0f, 400.0f, 300.0f});
  expected_in.menu_pill_visible = true;
  expected_in.menu_pill = {0.0f, 500.0f, 200.0f, 540.0f};
  const auto expected =
      coverage(renderer::region_to_shape_rects(renderer::compute_overlay_region(expected_in)), 1920, 1080);
  ASSERT_TRUE(hidden && shown && hidden_again);
  EXPECT_TRUE(coverage(*hidden, 1920, 1080) == expected);
  EXPECT_TRUE(coverage(*hidden_again, 1920, 1080) == expected);
  const auto covered = coverage(*hidden, 1920, 1080);
  const auto at = [&](int x, int y) { return covered[static_cast<std::size_t>(y) * 1920 + x]; };
  EXPECT_TRUE(at(250, 200));   // inside the panel
  EXPECT_FALSE(at(101, 101));  // its rounded corner lets clicks through
  EXPECT_TRUE(at(10, 520));    // the pill's half disc (radius 20)
  EXPECT_FALSE(at(150, 520));  // the pill's rectangle beyond the disc
  EXPECT_FALSE(at(1000, 700));
  EXPECT_TRUE(remapped);
  // Shown: the whole window takes input again.
  EXPECT_TRUE(coverage(*shown, 1920, 1080) == std::vector<bool>(1920u * 1080u, true));

  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"msg\":\"Projection window shown\""), 1u) << log;
  EXPECT_EQ(count("\"msg\":\"Projection window hidden\""), 1u) << log;
}

// A window wider than the room's reference mosaic (5760 px over a 1920 x 1080 mosaic, one
// monitor that fits): a hold at each wall's centre as the window shows it lands on that wall
// (the hold step reaches Street View, which is busy loading here and says so), and a drag from
// the front wall's centre turns the view.
TEST(ProjectionWindowWide, HoldsAndDragsLandOnTheWallsTheWindowShows) {
  PrivateDisplay display(PrivateDisplay::Scope::Process, "5760x1080x24");
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  LoopFixture fx;
  ASSERT_EQ(fx.profile.reference_mosaic_width, 1920u);
  std::size_t holds_on_walls = 0;
  float yaw_after_drag = 0.0f;
  std::string geometry;
  LogCapture logs("debug");
  fx.run(fx.inputs(), [&] {
    auto id = find_projection_window(10s);
    ASSERT_TRUE(id);
    geometry = run_tool("xwininfo", {"-id", *id}).value_or("");
    fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});  // shows the projection
    ASSERT_TRUE(fx.wait_drawn([](const LoopFixture::Drawn& d) { return d.projection_visible; }));
    // Street View is loading: a hold on a wall stops there, with its own line.
    const auto street_view = fx.shared.with_read([](const runtime::SharedState& s) { return s.street_view; });
    ASSERT_TRUE(street_view);
    street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
    const auto ignored = [&] {
      return logs.find("Hold nav ignored: Street View is already loading", log::Level::Debug).size();
    };
    for (const int x : {960, 2880, 4800}) {  // the left, front and right walls' centres
      const std::size_t before = ignored();
      run_tool("xdotool", {"mousemove", "--sync", std::to_string(x), "700"});
      run_tool("xdotool", {"mousedown", "1"});
      EXPECT_TRUE(wait_until([&] { return ignored() > before; }, 5s)) << "wall at " << x;
      run_tool("xdotool", {"mouseup", "1"});
    }
    holds_on_walls = ignored();
    street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = false; });
    // A drag of 480 px from the front wall's centre.
    run_tool("xdotool", {"mousemove", "--sync", "2880", "700"});
    run_tool("xdotool", {"mousedown", "1"});
    for (int dx = 40; dx <= 480; dx += 40)
      run_tool("xdotool", {"mousemove", "--sync", std::to_string(2880 + dx), "700"});
    run_tool("xdotool", {"mouseup", "1"});
    EXPECT_TRUE(wait_until(
        [&] {
          yaw_after_drag = fx.shared.with_read([](const runtime::SharedState& s) { return s.yaw_degrees; });
          return std::abs(yaw_after_drag) > 1.0f;
        },
        5s));
  });
  EXPECT_NE(geometry.find("-geometry 5760x1080+0+0"), std::string::npos) << geometry;
  EXPECT_EQ(holds_on_walls, 3u);
  EXPECT_GT(std::abs(yaw_after_drag), 1.0f);
}

// A bare X session (no window manager): while the projection is hidden another window takes the
// keyboard; shown again, the projection has the keys back without anyone focusing it.
TEST_F(ProjectionWindowTest, ShownAgainTheProjectionTakesTheKeyboardBack) {
  LoopFixture fx;
  LogCapture logs;
  bool other_focused = false;
  fx.run(fx.inputs(), [&] {
    auto id = find_projection_window(10s);
    ASSERT_TRUE(id);
    fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});  // shown
    ASSERT_TRUE(fx.wait_drawn([](const LoopFixture::Drawn& d) { return d.projection_visible; }));
    fx.sender.send(RuntimeCommand::UnloadActiveModule{});  // hidden
    ASSERT_TRUE(fx.wait_drawn([](const LoopFixture::Drawn& d) { return !d.projection_visible; }));
    auto other = platform::ChildProcess::spawn("xmessage", {"-name", "other", "focus here"});
    ASSERT_TRUE(other) << other.error();
    std::optional<std::string> other_id;
    ASSERT_TRUE(wait_until(
        [&] {
          auto out = run_tool("xdotool", {"search", "--name", "^other$"});
          if (out && !out->empty()) other_id = out->substr(0, out->find('\n'));
          return other_id.has_value();
        },
        5s));
    run_tool("xdotool", {"windowfocus", "--sync", *other_id});
    other_focused = run_tool("xdotool", {"getwindowfocus"})
                        .value_or("")
                        .find(std::to_string(std::stoull(*other_id, nullptr, 0))) != std::string::npos;
    fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});  // shown again
    ASSERT_TRUE(fx.wait_drawn([](const LoopFixture::Drawn& d) { return d.projection_visible; }));
    // F7 reaches the focused window only: the projection logs its nav debug overlay.
    EXPECT_TRUE(wait_until(
        [&] {
          run_tool("xdotool", {"key", "F7"});
          return !logs.containing("Street View nav debug overlay").empty();
        },
        5s));
    other->kill();
    (void)other->wait_for(5s);
  });
  EXPECT_TRUE(other_focused);
}

TEST_F(ProjectionWindowTest, KioskModeLocksPanelAndWizardKeysOnly) {
  LoopFixture fx;
  testing::internal::CaptureStderr();
  fx.run(fx.inputs(), [&] {
    auto id = find_projection_window(10s);
    ASSERT_TRUE(id);
    key_on(*id, "F7");  // shown
    key_on(*id, "ctrl+shift+k");
    ASSERT_TRUE(wait_until(
        [&] {
          return fx.shared.with_read([](const runtime::SharedState& s) { return s.config.kiosk_mode; });
        },
        5s));
    key_on(*id, "F7");      // locked: stays shown
    key_on(*id, "ctrl+l");  // locked: no wizard
    fx.sender.send(RuntimeCommand::SetYaw{45.0f});
    ASSERT_TRUE(wait_until(
        [&] {
          return fx.shared.with_read([](const runtime::SharedState& s) { return s.yaw_degrees; }) == 45.0f;
        },
        5s));
    fx.shared.with_write([](runtime::SharedState& s) { s.splat_camera_position = {1.0f, 2.0f, 3.0f}; });
    key_on(*id, "r");  // still works, and resets what ResetView resets: the splat camera too
    wait_until(
        [&] {
          return fx.shared.with_read([](const runtime::SharedState& s) { return s.yaw_degrees; }) == 0.0f;
        },
        5s);
  });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Street View nav debug overlay shown"), std::string::npos);
  EXPECT_EQ(log.find("Street View nav debug overlay hidden"), std::string::npos);
  EXPECT_NE(log.find("Kiosk mode: true"), std::string::npos);
  EXPECT_EQ(log.find("Calibration wizard opened inline"), std::string::npos);
  EXPECT_EQ(fx.shared.with_read([](const runtime::SharedState& s) { return s.yaw_degrees; }), 0.0f);
  EXPECT_EQ(fx.shared.with_read([](const runtime::SharedState& s) { return s.splat_camera_position; }),
            (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
}

TEST_F(ProjectionWindowTest, CommandsSentBeforeTheWindowApplyInPerSenderOrder) {
  LoopFixture fx;
  // Two threads queue their commands before the loop starts.
  auto a = fx.sender, b = fx.sender;
  std::thread ta([&] {
    for (int i = 1; i <= 50; ++i) a.send(RuntimeCommand::YawDelta{1.0f});
    a.send(RuntimeCommand::SetEyeLevel{0.5f});
  });
  std::thread tb([&] {
    for (int i = 0; i < 50; ++i) b.send(RuntimeCommand::PitchDelta{2.0f});
  });
  ta.join();
  tb.join();
  fx.run(fx.inputs(), [&] {
    wait_until(
        [&] {
          return fx.shared.with_read([](const runtime::SharedState& s) { return s.eye_level_offset_m; }) ==
                 0.5f;
        },
        5s);
  });
  fx.shared.with_read([](const runtime::SharedState& s) {
    EXPECT_EQ(s.yaw_degrees, 50.0f);
    EXPECT_EQ(s.pitch_degrees, 55.0f);  // clamped
    EXPECT_EQ(s.eye_level_offset_m, 0.5f);
  });
}

TEST_F(ProjectionWindowTest, ActivateProfileMissingFileKeepsTheOldOne) {
  LoopFixture fx;
  const auto dir = std::filesystem::path(::testing::TempDir()) / "h7_profiles";
  std::filesystem::create_directories(dir);
  fx.shared.with_write([&](runtime::SharedState& s) { s.profiles_dir = dir; });
  auto other = wizard::three_wall_room_profile();
  other.name = "Second Room";
  other.surfaces.pop_back();
  { std::ofstream(dir / (other.id.to_string() + ".json")) << profile::write_room_profile_text(other); }
  const Uuid missing = Uuid::new_v4();
  testing::internal::CaptureStderr();
  fx.run(fx.inputs(), [&] {
    fx.sender.send(RuntimeCommand::ActivateProfile{missing});
    fx.sender.send(RuntimeCommand::ActivateProfile{other.id});
    wait_until(
        [&] {
          return fx.shared.with_read([](const runtime::SharedState& s) {
            return s.active_profile && s.active_profile->name == "Second Room" && !s.profile_changed;
          });
        },
        10s);
  });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to activate profile " + missing.to_string() + ": "), std::string::npos);
  EXPECT_NE(log.find("Activated profile " + other.id.to_string()), std::string::npos);
  EXPECT_NE(log.find("Renderer updated with new profile"), std::string::npos);
}

TEST_F(ProjectionWindowTest, GlobalCtrlMQueuesTheWizardFromAnotherFocus) {
  auto [tx, rx] = runtime::make_runtime_command_channel();
  std::jthread hotkey = app::start_wizard_hotkey_thread(tx);
  // Another client's window has the focus.
  auto other = platform::ChildProcess::spawn("xmessage", {"-name", "other", "focus here"});
  std::optional<std::string> other_id;
  if (other) {
    wait_until(
        [&] {
          auto out = run_tool("xdotool", {"search", "--name", "^other$"});
          if (out && !out->empty()) other_id = out->substr(0, out->find('\n'));
          return other_id.has_value();
        },
        5s);
    if (other_id) run_tool("xdotool", {"windowfocus", "--sync", *other_id});
  }
  // The grab is in place once a press comes through; press until the first one does.
  int got = 0;
  const bool first = wait_until(
      [&] {
        run_tool("xdotool", {"key", "ctrl+m"});
        return rx.recv_for(100ms).has_value();
      },
      10s);
  ASSERT_TRUE(first);
  ++got;
  for (const char* k : {"ctrl+shift+m", "alt+m", "ctrl+m", "ctrl+m"}) run_tool("xdotool", {"key", k});
  while (got < 3) {
    auto c = rx.recv_for(2s);
    if (!c) break;
    EXPECT_TRUE(c->is<RuntimeCommand::OpenCalibrationWizard>());
    ++got;
  }
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(rx.recv_for(300ms).has_value());  // Ctrl+Shift+M and Alt+M are other chords
  hotkey.request_stop();
}

TEST_F(ProjectionWindowTest, HotkeyOwnedElsewhereLogsAndGoesOn) {
  auto first = platform::GlobalHotkey::register_ctrl_letter('m');
  ASSERT_TRUE(first) << first.error();
  auto [tx, rx] = runtime::make_runtime_command_channel();
  testing::internal::CaptureStderr();
  app::run_wizard_hotkey(tx);  // returns at once: the chord is taken
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Could not register global Ctrl+M wizard hotkey: "), std::string::npos) << log;
}

TEST_F(ProjectionWindowTest, FramePacingFigures) {
  struct Case {
    std::uint32_t target_fps;
    double seconds;
  };
  for (const Case c : {Case{0, 3.0}, Case{1000, 3.0}}) {
    LoopFixture fx(c.target_fps);
    int at_start = 0;
    std::chrono::steady_clock::time_point t0;
    std::clock_t cpu0 = 0;
    double measured = 0.0, cpu_share = 0.0;
    fx.run(fx.inputs(), [&] {
      at_start = fx.frames.load();
      t0 = std::chrono::steady_clock::now();
      cpu0 = std::clock();
      std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      measured = (fx.frames.load() - at_start) / wall;
      cpu_share = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC / wall;
    });
    std::cout << "target_fps " << c.target_fps << ": " << measured << " frames/s, CPU " << cpu_share * 100.0
              << "% of one core\n";
    if (c.target_fps == 0) {
      EXPECT_LE(measured, 2.0);
    } else {
      EXPECT_LE(measured, 250.0);
    }
  }
}

}  // namespace
}  // namespace ostrel::test

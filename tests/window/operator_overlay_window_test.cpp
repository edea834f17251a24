// The operator overlay in the real projection window on an X server: the pill's pixels and the
// window's input region, F4 showing and hiding the menu panel, and a click on the seek bar
// through xdotool.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "operator/operator_ui.h"
#include "platform/input_shape.h"
#include "renderer/overlay_region.h"
#include "support/window_harness.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeCommand;

// The real overlay, with its commands taken aside and the seek bar's place copied out for the
// test thread.
class ProbedOverlay : public app::OperatorOverlay {
 public:
  ProbedOverlay() : real_(runtime::make_operator_overlay()) {
    auto [tx, rx] = runtime::make_runtime_command_channel();
    tx_ = std::move(tx);
    rx_.emplace(std::move(rx));
  }
  void setup_gui() override { real_->setup_gui(); }
  void release_gui() override { real_->release_gui(); }
  void draw(app::OverlayFrameInput& in, app::OperatorUiState& state) override {
    in.sender = tx_;
    real_->draw(in, state);
    std::lock_guard lock(mutex_);
    seek_bar_ = state.seek_bar_rect;
    menu_ = Menu{state.menu_visible, state.menu_position[1]};
    // Set when the frame began: until the next frame the loop hands every key to the GUI.
    keyboard_taken_ = ImGui::GetIO().WantCaptureKeyboard;
  }
  std::optional<app::PointBox> seek_bar() const {
    std::lock_guard lock(mutex_);
    return seek_bar_;
  }
  // Whether the menu panel is shown, and the height it and the pill sit at.
  struct Menu {
    bool visible = false;
    float y = 0.0f;
  };
  Menu menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  // Whether the GUI took the keyboard in the last frame drawn (a held control does), so that a
  // key now goes to the GUI and not to the window's keys.
  bool keyboard_taken() const {
    std::lock_guard lock(mutex_);
    return keyboard_taken_;
  }
  std::optional<RuntimeCommand> next_command(std::chrono::milliseconds timeout) {
    std::optional<RuntimeCommand> got;
    wait_until(
        [&] {
          got = rx_->try_recv();
          return got.has_value();
        },
        timeout);
    return got;
  }

 private:
  std::shared_ptr<app::OperatorOverlay> real_;
  runtime::RuntimeCommandSender tx_;
  std::optional<runtime::RuntimeCommandReceiver> rx_;
  mutable std::mutex mutex_;
  std::optional<app::PointBox> seek_bar_;
  Menu menu_;
  bool keyboard_taken_ = false;
};

struct Bounds {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  bool operator==(const Bounds&) const = default;
};
Bounds bounds_of(const std::vector<platform::ShapeRect>& rects) {
  Bounds b;
  for (const auto& r : rects) {
    b.left = std::min(b.left, r.left);
    b.top = std::min(b.top, r.top);
    b.right = std::max(b.right, r.right);
    b.bottom = std::max(b.bottom, r.bottom);
  }
  return b;
}

class OperatorOverlayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
    if (!run_tool("xdotool", {"version"})) GTEST_SKIP() << "xdotool is not installed";
  }
  PrivateDisplay display_;
};

// The bounds of a window's input region now (none when it cannot be read).
std::optional<Bounds> shape_bounds(const std::string& id) {
  auto r = platform::window_input_shape_by_id(std::stoull(id, nullptr, 0));
  if (!r || r->empty()) return std::nullopt;
  return bounds_of(*r);
}

// Waits for the loop's first frame and its projection window, then for the window's input region
// to hold the pill alone (kept in `pill_shape`), at `pill` (its first place by default). The
// window's id, or nothing.
std::optional<std::string> window_with_pill(LoopFixture& fx,
                                            std::optional<std::vector<platform::ShapeRect>>& pill_shape,
                                            Bounds pill = {0, 494, 46, 586}) {
  if (!wait_until([&] { return fx.frames.load() > 0; }, 30s)) return std::nullopt;
  auto id = find_projection_window(10s);
  if (!id) return std::nullopt;
  const std::uint64_t xid = std::stoull(*id, nullptr, 0);
  wait_until(
      [&] {
        auto r = platform::window_input_shape_by_id(xid);
        pill_shape = r ? std::optional(*r) : std::nullopt;
        return pill_shape && bounds_of(*pill_shape) == pill;
      },
      10s);
  return id;
}

// The pill's fill beside its grip and arrow, as on screen.
std::optional<std::array<int, 3>> pill_fill(const std::string& id) {
  auto shot = capture_window(id);
  if (!shot) return std::nullopt;
  const auto p = shot->at(20, 520);
  return std::array{WindowImage::red(p), WindowImage::green(p), WindowImage::blue(p)};
}
constexpr std::array<int, 3> kDeepTeal{8, 35, 50};
constexpr std::array<int, 3> kAccent{200, 212, 0};

TEST_F(OperatorOverlayWindowTest, PillRegionF4PanelAndSeekClick) {
  LoopFixture fx;
  // A 200 s item on screen, paused at its start: the panel shows the seek bar.
  fx.shared.with_write([](runtime::SharedState& s) {
    s.playback_duration_secs = 200.0;
    s.playback_position_secs = 0.0;
  });
  auto probe = std::make_shared<ProbedOverlay>();
  auto in = fx.inputs();
  in.operator_ui = probe;

  std::optional<std::vector<platform::ShapeRect>> pill_shape;
  std::optional<Bounds> panel_bounds, pill_again;
  std::optional<WindowImage> shot;
  std::optional<RuntimeCommand> seek;
  std::thread controller([&] {
    const auto ended = [&] { fx.sender.send(RuntimeCommand::Shutdown{}); };
    // The pill: the region holds it alone once the first frames are drawn.
    const auto id = window_with_pill(fx, pill_shape);
    if (!id) return ended();
    const std::uint64_t xid = std::stoull(*id, nullptr, 0);
    const auto shape = [&] {
      auto r = platform::window_input_shape_by_id(xid);
      return r ? std::optional(*r) : std::nullopt;
    };
    // The region is set while a frame is drawn; its pixels are on screen once that frame is shown.
    wait_until(
        [&] {
          shot = capture_window(*id);
          return shot && WindowImage::alpha(shot->at(20, 520)) == 255;
        },
        10s);

    run_tool("xdotool", {"windowfocus", "--sync", *id});
    run_tool("xdotool", {"key", "--clearmodifiers", "F4"});
    // At rest 46 points right of the pill's place.
    wait_until(
        [&] {
          auto s = shape();
          if (!s || s->empty()) return false;
          panel_bounds = bounds_of(*s);
          return panel_bounds->left == 46 && probe->seek_bar().has_value();
        },
        10s);
    if (auto bar = probe->seek_bar()) {
      const int x = static_cast<int>((*bar)[0] + 0.75f * ((*bar)[2] - (*bar)[0]));
      const int y = static_cast<int>(((*bar)[1] + (*bar)[3]) / 2.0f);
      run_tool("xdotool", {"mousemove", "--sync", std::to_string(x), std::to_string(y)});
      run_tool("xdotool", {"click", "1"});
      seek = probe->next_command(10s);
    }
    // The seek bar is let go in the frame that sends the seek, but the GUI keeps the keyboard it
    // took with the press until the next frame begins: an F4 before that is the GUI's.
    wait_until([&] { return !probe->keyboard_taken(); }, 10s);
    run_tool("xdotool", {"mousemove", "--sync", "1000", "900"});
    run_tool("xdotool", {"key", "--clearmodifiers", "F4"});
    wait_until(
        [&] {
          auto s = shape();
          if (!s) return false;
          pill_again = bounds_of(*s);
          return *pill_again == Bounds{0, 494, 46, 586};
        },
        10s);
    ended();
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();

  // The region is the pill's half disc, as the region computation makes it from `pill_rect`.
  ASSERT_TRUE(pill_shape);
  renderer::OverlayRegionInputs expected;
  expected.menu_pill_visible = true;
  expected.menu_pill = {0.0f, 494.0f, 46.0f, 586.0f};
  const auto want = renderer::region_to_shape_rects(renderer::compute_overlay_region(expected));
  EXPECT_EQ(bounds_of(*pill_shape), bounds_of(want));
  const auto covers = [](const std::vector<platform::ShapeRect>& rects, int x, int y) {
    return std::any_of(rects.begin(), rects.end(), [&](const auto& r) {
      return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    });
  };
  for (int y = 480; y < 600; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(covers(*pill_shape, x, y), covers(want, x, y)) << x << "," << y;

  // Its pixels: deep teal inside, the accent outline on the arc, nothing beside it.
  ASSERT_TRUE(shot);
  const auto rgb = [&](int x, int y) {
    const auto p = shot->at(x, y);
    return std::array{WindowImage::red(p), WindowImage::green(p), WindowImage::blue(p),
                      WindowImage::alpha(p)};
  };
  EXPECT_EQ(rgb(20, 520), (std::array{8, 35, 50, 255}));
  const auto outline = rgb(45, 540);
  EXPECT_GT(outline[0], 150) << "accent outline at the arc's far point";
  EXPECT_GT(outline[1], 150);
  EXPECT_EQ(rgb(10, 540), (std::array{200, 212, 0, 255})) << "the middle grip dot";
  EXPECT_EQ(rgb(100, 540)[3], 0) << "beside the pill the desktop shows through";

  ASSERT_TRUE(panel_bounds);
  EXPECT_EQ(panel_bounds->left, 46);
  ASSERT_TRUE(seek);
  ASSERT_TRUE(seek->is<RuntimeCommand::Seek>());
  EXPECT_NEAR(seek->get_if<RuntimeCommand::Seek>()->seconds, 150.0, 1.0);
  ASSERT_TRUE(pill_again);
  EXPECT_EQ(*pill_again, (Bounds{0, 494, 46, 586}));
}

// A press that reaches the projection before the overlay has seen the pointer arrive (the move
// and the press come in one burst) and whose release the overlay then takes still ends the
// drag: later pointer moves over the walls do not turn the view.
TEST_F(OperatorOverlayWindowTest, AClickThatLandsOnThePillLeavesNoDragBehind) {
  LoopFixture fx;
  auto in = fx.inputs();
  in.operator_ui = runtime::make_operator_overlay();
  const auto yaw = [&] {
    return fx.shared.with_read([](const runtime::SharedState& s) { return s.yaw_degrees; });
  };
  std::optional<float> after_click, after_moves;
  std::thread controller([&] {
    const auto ended = [&] { fx.sender.send(RuntimeCommand::Shutdown{}); };
    std::optional<std::vector<platform::ShapeRect>> pill_shape;
    const auto id = window_with_pill(fx, pill_shape);
    if (!id) return ended();
    // Shown, the projection takes the pointer everywhere; hidden, only the pill does.
    for (int attempt = 0;
         attempt < 4 && !fx.wait_drawn([](const auto& d) { return d.projection_visible; }, 3s); ++attempt) {
      run_tool("xdotool", {"windowfocus", "--sync", *id});
      run_tool("xdotool", {"key", "--clearmodifiers", "space"});
    }
    run_tool("xdotool", {"mousemove", "--sync", "1000", "300"});
    const int drawn = fx.frames.load();
    wait_until([&] { return fx.frames.load() > drawn; }, 2s);
    run_tool("xdotool", {"mousemove", "20", "540", "mousedown", "1"});
    // The overlay has drawn a frame with the pointer on the pill before the button comes up.
    const int pressed = fx.frames.load();
    wait_until([&] { return fx.frames.load() > pressed; }, 2s);
    run_tool("xdotool", {"mouseup", "1"});
    const int released = fx.frames.load();
    wait_until([&] { return fx.frames.load() > released; }, 2s);
    after_click = yaw();
    for (const char* x : {"1200", "1500", "900", "1700"})
      run_tool("xdotool", {"mousemove", "--sync", x, "300"});
    const int moved = fx.frames.load();
    wait_until([&] { return fx.frames.load() > moved; }, 2s);
    after_moves = yaw();
    ended();
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();
  ASSERT_TRUE(after_click);
  ASSERT_TRUE(after_moves);
  EXPECT_EQ(*after_moves, *after_click) << "the pointer moves turned the view after the click ended";
}

// A click on the pill sent as one burst from far away (the pointer's arrival, the press and the
// release reach the loop together, as xdotool, a touch tap or a quick hand send them) opens the
// menu at once, at the pill's own place: the jump onto the pill is no drag, and nothing is saved.
TEST_F(OperatorOverlayWindowTest, AQuickClickOnThePillFromAfarOpensTheMenuWhereThePillIs) {
  LoopFixture fx;
  auto probe = std::make_shared<ProbedOverlay>();
  auto in = fx.inputs();
  in.operator_ui = probe;
  ProbedOverlay::Menu menu;
  // The pointer rests far above the pill while the first frames are drawn.
  run_tool("xdotool", {"mousemove", "--sync", "1000", "100"});
  std::thread controller([&] {
    const auto ended = [&] { fx.sender.send(RuntimeCommand::Shutdown{}); };
    std::optional<std::vector<platform::ShapeRect>> pill_shape;
    const auto id = window_with_pill(fx, pill_shape);
    if (!id) return ended();
    run_tool("xdotool", {"mousemove", "20", "540", "click", "1"});
    wait_until([&] { return (menu = probe->menu()).visible; }, 10s);
    ended();
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();
  EXPECT_TRUE(menu.visible) << "the click did not open the menu";
  EXPECT_EQ(menu.y, 494.0f) << "the click moved the pill";
  EXPECT_EQ(fx.shared.with_read([](const runtime::SharedState& s) { return s.config.native_menu_pill_y; }),
            std::nullopt);
}

// The pill lights up under the pointer and goes back to its colours once the pointer has left
// the window: the leave is a change that is drawn.
TEST_F(OperatorOverlayWindowTest, TheHoverHighlightGoesWhenThePointerLeavesTheWindow) {
  LoopFixture fx;
  auto in = fx.inputs();
  in.operator_ui = runtime::make_operator_overlay();
  std::optional<std::array<int, 3>> hovered, left;
  std::thread controller([&] {
    const auto ended = [&] { fx.sender.send(RuntimeCommand::Shutdown{}); };
    std::optional<std::vector<platform::ShapeRect>> pill_shape;
    const auto id = window_with_pill(fx, pill_shape);
    if (!id) return ended();
    run_tool("xdotool", {"mousemove", "--sync", "1000", "900"});
    run_tool("xdotool", {"mousemove", "--sync", "20", "540"});
    wait_until([&] { return (hovered = pill_fill(*id)) == kAccent; }, 10s);
    // Beside the pill the window takes no input: the pointer is over the desktop now.
    run_tool("xdotool", {"mousemove", "--sync", "1000", "900"});
    wait_until([&] { return (left = pill_fill(*id)) == kDeepTeal; }, 10s);
    ended();
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();
  EXPECT_EQ(hovered, kAccent) << "the pill did not light up under the pointer";
  EXPECT_EQ(left, kDeepTeal) << "the highlight stayed after the pointer left";
}

// With the pill near the bottom edge, the menu opens lifted so that all of it (its seek bar
// included) is on screen.
TEST_F(OperatorOverlayWindowTest, TheMenuOpenedNearTheBottomEdgeStaysOnScreen) {
  LoopFixture fx;
  fx.shared.with_write([](runtime::SharedState& s) {
    s.config.native_menu_pill_y = 1000.0f;
    s.playback_duration_secs = 200.0;
  });
  auto probe = std::make_shared<ProbedOverlay>();
  auto in = fx.inputs();
  in.operator_ui = probe;
  std::optional<Bounds> panel;
  std::optional<app::PointBox> bar;
  std::thread controller([&] {
    const auto ended = [&] { fx.sender.send(RuntimeCommand::Shutdown{}); };
    std::optional<std::vector<platform::ShapeRect>> pill_shape;
    const auto id = window_with_pill(fx, pill_shape, Bounds{0, 984, 46, 1076});
    if (!id) return ended();
    key_on(*id, "F4");
    wait_until(
        [&] {
          panel = shape_bounds(*id);
          bar = probe->seek_bar();
          return panel && panel->left == 46 && panel->bottom <= 1080 && bar && (*bar)[3] <= 1080.0f;
        },
        10s);
    ended();
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->left, 46);
  EXPECT_LE(panel->bottom, 1080);
  ASSERT_TRUE(bar) << "no seek bar";
  EXPECT_LE((*bar)[3], 1080.0f) << "the seek bar is below the screen";
  EXPECT_GT(panel->top, 494) << "the panel should stay near the pill's place";
}

}  // namespace
}  // namespace ostrel::test

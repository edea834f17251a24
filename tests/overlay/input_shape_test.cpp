// Needs an X server (run under xvfb-run); skipped without one.
#include "platform/input_shape.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "renderer/overlay_region.h"

namespace ostrel::platform {
namespace {

bool covers(const std::vector<ShapeRect>& rects, int x, int y) {
  for (const auto& r : rects) {
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  }
  return false;
}

class InputShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (run under xvfb-run)";
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "SDL video: " << SDL_GetError();
    window_ = SDL_CreateWindow("shape", 0, 0, 400, 300, SDL_WINDOW_BORDERLESS);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    auto native = native_window_of(window_);
    ASSERT_TRUE(native);
    ASSERT_TRUE(native->is_x11());
    native_ = *native;
  }
  void TearDown() override {
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  SDL_Window* window_ = nullptr;
  NativeWindow native_;
};

TEST_F(InputShapeTest, SetQueryAndClear) {
  const std::vector<ShapeRect> rects = {{10, 10, 50, 40}, {100, 200, 120, 220}, {5, 5, 5, 9}};
  ASSERT_TRUE(set_window_input_shape(native_, rects));
  auto got = window_input_shape(native_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(covers(*got, 10, 10));
  EXPECT_TRUE(covers(*got, 49, 39));
  EXPECT_FALSE(covers(*got, 50, 39));
  EXPECT_TRUE(covers(*got, 110, 210));
  EXPECT_FALSE(covers(*got, 200, 100));

  // Empty: every click goes through.
  ASSERT_TRUE(set_window_input_shape(native_, {}));
  got = window_input_shape(native_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  ASSERT_TRUE(clear_window_input_shape(native_));
  got = window_input_shape(native_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(covers(*got, 0, 0));
  EXPECT_TRUE(covers(*got, 399, 299));
}

TEST_F(InputShapeTest, OverlayRegionAppliedToWindow) {
  renderer::OverlayRegionInputs in;
  in.projection_visible = false;
  renderer::apply_overlay_region(native_, renderer::compute_overlay_region(in));
  auto got = window_input_shape(native_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<ShapeRect>{{0, 0, 1, 1}}));

  in.panel_rects = {{20, 20, 220, 120}};
  renderer::apply_overlay_region(native_, renderer::compute_overlay_region(in));
  got = window_input_shape(native_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(covers(*got, 120, 70));
  EXPECT_FALSE(covers(*got, 20, 20));
  EXPECT_FALSE(covers(*got, 0, 0));

  in.projection_visible = true;
  renderer::apply_overlay_region(native_, renderer::compute_overlay_region(in));
  got = window_input_shape(native_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(covers(*got, 350, 250));
}

TEST(InputShape, NonX11WindowIsLeftAlone) {
  const NativeWindow none;
  EXPECT_FALSE(none.is_x11());
  EXPECT_TRUE(set_window_input_shape(none, {}));
  EXPECT_TRUE(clear_window_input_shape(none));
  EXPECT_FALSE(window_input_shape(none));
  EXPECT_FALSE(native_window_of(nullptr));
}

}  // namespace
}  // namespace ostrel::platform

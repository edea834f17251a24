// The standalone dispatcher on an offscreen renderer of the three-wall room, over a shared state
// whose data folder is a temporary one; decode threads answer on the fixture's command channel.
//
//   class MyTest : public ostrel::test::OffscreenDispatchTest {
//    protected:
//     MyTest() : OffscreenDispatchTest(960, 540) {}
//   };
//   TEST_F(MyTest, Shows) {
//     send(RC::LoadContent{add_bmp_item("red", 64, 32, {255, 0, 0}).id});
//     ASSERT_TRUE(pump_until([&] { return renderer->panorama.textures.has_value(); }));
//   }
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/frame_view.h"
#include "app/shown.h"
#include "renderer/renderer.h"
#include "support/offscreen_frames.h"
#include "support/temp_dir.h"

namespace ostrel::test {

class OffscreenDispatchTest : public ::testing::Test {
 protected:
  // start_in_setup false: the test puts its own areas into `base` first, then calls start().
  OffscreenDispatchTest(std::uint32_t width, std::uint32_t height, bool start_in_setup = true)
      : width(width), height(height), start_in_setup_(start_in_setup) {}

  // Skips the test where no offscreen renderer can be made.
  void SetUp() override;

  // Builds the dispatch context over a copy of `base`.
  void start();

  void send(runtime::RuntimeCommand c) { app::handle_runtime_command(std::move(c), *ctx); }

  // Dispatches commands arriving from the decode threads until `done` holds (or 10 s pass).
  bool pump_until(const std::function<bool()>& done);

  // A library item of a one-colour BMP in the data folder (no file when w is 0).
  content::ContentItem add_bmp_item(const std::string& name, std::uint32_t w, std::uint32_t h,
                                    std::array<std::uint8_t, 3> rgb);

  // One frame of the panorama pass; returns the target's pixels.
  // One panorama frame drawn from the view the shared state holds, as the loop draws it.
  std::vector<std::uint8_t> draw_equirect() {
    return draw_equirect_frame(
        *renderer, shared.with_read([](const runtime::SharedState& s) { return app::frame_view_of(s); }));
  }

  // What the walls show, as the loop hands it to the renderer each frame.
  renderer::RenderContentMode shown_mode() const {
    return app::render_mode_of(
        shared.with_read([](const runtime::SharedState& s) { return s.content_mode; }));
  }
  float shown_yaw_offset() const {
    return shared.with_read([](const runtime::SharedState& s) { return s.content_yaw_offset_degrees; });
  }
  // Puts `content` on the walls as the loop would (the renderer's loaded content stays as it is).
  void show_on_walls(runtime::ShownContent content) {
    shared.with_write([&](runtime::SharedState& s) { app::show(s, content); });
  }
  renderer::Vec3 walk_camera() const {
    return shared.with_read([](const runtime::SharedState& s) { return s.walk_camera_position; });
  }

  const std::uint32_t width;
  const std::uint32_t height;
  TempDir dir;
  std::optional<renderer::Renderer> renderer;
  runtime::SharedStateHandle shared = runtime::SharedStateHandle::make();
  std::optional<runtime::RuntimeCommandReceiver> receiver;
  app::LoopServices base;
  app::LoopServices services;
  bool exit_requested = false;
  std::optional<app::DispatchContext> ctx;

 private:
  bool start_in_setup_;
};

}  // namespace ostrel::test

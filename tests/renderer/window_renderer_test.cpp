// The window renderer on an SDL window (needs a display; skipped without one): surface
// configuration, a test-pattern frame drawn into the surface texture, and presentation.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>

#include "renderer/renderer.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

TEST(WindowRenderer, ConfiguresTheSurfaceAndPresentsATestPatternFrame) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    GTEST_SKIP() << "no display";
  if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no SDL video: " << SDL_GetError();
  gpu::prepare_window_gl_attributes();
  SDL_Window* window =
      SDL_CreateWindow("renderer test", 0, 0, 480, 270, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (window == nullptr) {
    SDL_Quit();
    GTEST_SKIP() << "no OpenGL window: " << SDL_GetError();
  }
  {
    auto created = Renderer::create(window, wizard::three_wall_room_profile(480, 270));
    ASSERT_TRUE(created.has_value()) << created.error();
    auto& r = *created;
    ASSERT_TRUE(r.surface_config.has_value());
    EXPECT_TRUE(gpu::is_srgb(r.surface_config->format));
    EXPECT_EQ(r.surface_config->present_mode, gpu::PresentMode::Fifo);
    EXPECT_EQ(r.surface_config->desired_maximum_frame_latency, 1u);
    EXPECT_EQ(r.content_mode(), RenderContentMode::None);
    EXPECT_EQ(r.label_suffix(), "");
    EXPECT_EQ(r.test_pattern.pipeline.label(), "test_pattern");
    EXPECT_EQ(r.test_pattern.vertex_buffers.at(1).label(), "tp_vb_FrontWall");
    EXPECT_EQ(r.target_size(), (gpu::Extent2d{r.surface_config->width, r.surface_config->height}));

    auto frame = r.surface->get_current_texture();
    ASSERT_TRUE(frame.texture);
    auto encoder = r.device.create_command_encoder("frame_enc");
    r.test_pattern.draw(r.pass_frame(), encoder, gpu::TextureView(frame.texture));
    r.queue.submit(std::move(encoder));
    const auto px = r.queue.read_texture(frame.texture);
    const std::uint32_t w = frame.texture.size().width;
    const std::uint32_t h = frame.texture.size().height;
    // The middle third is the front wall: green-tinted somewhere off its lines.
    const std::size_t at = (std::size_t{h * 7 / 18} * w + w / 2 + w / 24) * 4;
    EXPECT_GT(px[at + 1], px[at]) << int(px[at]) << "," << int(px[at + 1]) << "," << int(px[at + 2]) << " in "
                                  << w << "x" << h;
    EXPECT_GT(px[at + 1], px[at + 2]);
    r.surface->present();
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
}  // namespace ostrel::renderer

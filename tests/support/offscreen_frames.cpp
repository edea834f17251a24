#include "support/offscreen_frames.h"

#include <cstdlib>
#include <utility>

namespace ostrel::test {

bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
}

std::vector<std::uint8_t> banded_panorama(std::uint32_t w, std::uint32_t h, const std::array<Rgb, 4>& bands,
                                          std::uint32_t shift_columns) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgb& c = bands[((x + shift_columns) % w) / (w / 4)];
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
      p[3] = 255;
    }
  return px;
}

std::vector<std::uint8_t> draw_equirect_frame(renderer::Renderer& r, const renderer::FrameView& view) {
  auto encoder = r.device.create_command_encoder("frame_enc");
  r.panorama.draw(r.pass_frame(view), encoder, r.offscreen_target_view());
  r.queue.submit(std::move(encoder));
  return r.queue.read_texture(*r.offscreen_target);
}

std::optional<Rgb> surface_centre_colour(const renderer::Renderer& r, const std::vector<std::uint8_t>& px,
                                         profile::SurfaceRole role) {
  const std::size_t width = r.target_size().width;
  for (const auto* s : r.enabled_surfaces())
    if (s->role == role) {
      const auto vp = renderer::surface_viewport_px(r, *s);
      const std::size_t i = (static_cast<std::size_t>(vp[1] + vp[3] / 2) * width +
                             static_cast<std::size_t>(vp[0] + vp[2] / 2)) *
                            4;
      return Rgb{px[i], px[i + 1], px[i + 2]};
    }
  return std::nullopt;
}

}  // namespace ostrel::test

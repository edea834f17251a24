#include "support/offscreen_frames.h"

#include <utility>

namespace ostrel::test {

std::vector<std::uint8_t> draw_equirect_frame(renderer::Renderer& r) {
  auto encoder = r.device.create_command_encoder("frame_enc");
  renderer::render_equirect(r, r.offscreen_target_view(), encoder);
  r.queue.submit(std::move(encoder));
  return r.queue.read_texture(*r.offscreen_target);
}

std::optional<std::array<int, 3>> surface_centre_colour(const renderer::Renderer& r, const std::vector<std::uint8_t>& px,
                                                        profile::SurfaceRole role) {
  const std::size_t width = r.target_size().width;
  for (const auto* s : r.enabled_surfaces())
    if (s->role == role) {
      const auto vp = renderer::surface_viewport_px(r, *s);
      const std::size_t i =
          (static_cast<std::size_t>(vp[1] + vp[3] / 2) * width + static_cast<std::size_t>(vp[0] + vp[2] / 2)) * 4;
      return std::array<int, 3>{px[i], px[i + 1], px[i + 2]};
    }
  return std::nullopt;
}

}  // namespace ostrel::test

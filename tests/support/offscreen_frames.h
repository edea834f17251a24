// Frames of an offscreen renderer read back for checks on what the walls show.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "renderer/renderer.h"

namespace ostrel::test {

struct Rgb {
  int r, g, b;
};

// Within 40 of each other in every channel.
bool near(Rgb a, Rgb b);

// A w x h RGBA panorama of four vertical bands of equal width, the first at the left edge, moved
// left by `shift_columns` (wrapping round).
std::vector<std::uint8_t> banded_panorama(std::uint32_t w, std::uint32_t h, const std::array<Rgb, 4>& bands,
                                          std::uint32_t shift_columns);

// Draws one frame of the panorama pass into the offscreen target; returns its RGBA pixels.
std::vector<std::uint8_t> draw_equirect_frame(renderer::Renderer& r, const renderer::FrameView& view = {});

// The colour at the middle of the viewport of the first enabled surface of `role` in
// a frame of `r`'s target; nullopt when no enabled surface has that role.
std::optional<Rgb> surface_centre_colour(const renderer::Renderer& r, const std::vector<std::uint8_t>& px,
                                         profile::SurfaceRole role);

}  // namespace ostrel::test

// Frames of an offscreen renderer read back for checks on what the walls show.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "renderer/renderer.h"

namespace ostrel::test {

// Draws one frame of the panorama pass into the offscreen target; returns its RGBA pixels.
std::vector<std::uint8_t> draw_equirect_frame(renderer::Renderer& r);

// The colour (r, g, b) at the middle of the viewport of the first enabled surface of `role` in
// a frame of `r`'s target; nullopt when no enabled surface has that role.
std::optional<std::array<int, 3>> surface_centre_colour(const renderer::Renderer& r, const std::vector<std::uint8_t>& px,
                                                        profile::SurfaceRole role);

}  // namespace ostrel::test

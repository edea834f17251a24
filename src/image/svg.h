// SVG documents rendered to pixels (the operator window's logo).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "image/image.h"
#include "util/expected.h"

namespace ostrel::image {

// Renders an SVG document into width x height RGBA pixels (unpremultiplied, top row first),
// the drawing scaled to fit with its aspect ratio kept and centred on a transparent canvas.
// Sides of 0 or above 16384 are refused, and so is a document the rasteriser cannot read.
[[nodiscard]] expected<PixelBytes, std::string> rasterize_svg(std::string_view svg, std::uint32_t width,
                                                              std::uint32_t height);

}  // namespace ostrel::image

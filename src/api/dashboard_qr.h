// The dashboard's QR code as an SVG image: the symbol (level M, smallest version) drawn with a
// four-module quiet zone on a canvas of at least 360 pixels.
#pragma once
#include <string>
#include <string_view>

#include "util/expected.h"

namespace ostrel::api {

// The SVG document for text, or an error when the text does not fit the largest QR version.
[[nodiscard]] expected<std::string, std::string> render_qr_svg(std::string_view text);

// Module size in pixels for a symbol of side n modules: ceil(360 / (n + 8)), at least 1.
int qr_module_pixels(int side_modules);

}  // namespace ostrel::api

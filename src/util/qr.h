// The dashboard's QR code as an SVG image: the symbol (level M, smallest version) drawn with a
// four-module quiet zone on a canvas of at least 360 pixels.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace ostrel::util {

// A QR symbol: side x side modules, row-major, true for a dark module.
struct QrSymbol {
  int side = 0;
  std::vector<bool> dark;
  bool is_dark(int row, int column) const { return dark[static_cast<std::size_t>(row) * side + column]; }
};

// The symbol for text at error-correction level M exactly (no boosting), in the smallest
// version that holds it with automatic segment modes; the encoder's error when the text does
// not fit the largest version.
[[nodiscard]] expected<QrSymbol, std::string> encode_qr_symbol(std::string_view text);

// The SVG document for text, or an error when the text does not fit the largest QR version.
[[nodiscard]] expected<std::string, std::string> render_qr_svg(std::string_view text);

// Module size in pixels for a symbol of side n modules: ceil(360 / (n + 8)), at least 1.
int qr_module_pixels(int side_modules);

}  // namespace ostrel::util

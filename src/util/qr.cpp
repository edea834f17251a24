#include "util/qr.h"

#include <qrcodegen.hpp>

#include <iterator>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace ostrel::util {

int qr_module_pixels(int side_modules) {
  const int total = side_modules + 8;
  int m = (360 + total - 1) / total;
  return m < 1 ? 1 : m;
}

expected<QrSymbol, std::string> encode_qr_symbol(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::string owned(text);
  std::optional<QrCode> code;
  try {
    // Level M exactly: error-correction boosting would change the level the room's phones scan.
    code.emplace(QrCode::encodeSegments(QrSegment::makeSegments(owned.c_str()), QrCode::Ecc::MEDIUM,
                                        QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false));
  } catch (const qrcodegen::data_too_long& e) {
    return unexpected(std::string(e.what()));
  } catch (const std::length_error& e) {
    return unexpected(std::string(e.what()));
  }
  QrSymbol symbol;
  symbol.side = code->getSize();
  symbol.dark.resize(static_cast<std::size_t>(symbol.side) * symbol.side);
  for (int r = 0; r < symbol.side; ++r)
    for (int c = 0; c < symbol.side; ++c)
      symbol.dark[static_cast<std::size_t>(r) * symbol.side + c] = code->getModule(c, r);
  return symbol;
}

expected<std::string, std::string> render_qr_svg(std::string_view text) {
  auto code = encode_qr_symbol(text);
  if (!code) return unexpected(std::move(code.error()));
  const int n = code->side;
  const int m = qr_module_pixels(n);
  const int side = (n + 8) * m;
  std::string svg;
  svg.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 12 + 512);
  svg += R"(<?xml version="1.0" standalone="yes"?>)";
  svg += fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)",
      side);
  svg += fmt::format(R"(<rect x="0" y="0" width="{0}" height="{0}" fill="#FFFFFF"/>)", side);
  svg += R"(<path fill="#0D111B" d=")";
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      if (!code->is_dark(r, c)) continue;
      const int x = (c + 4) * m;
      const int y = (r + 4) * m;
      fmt::format_to(std::back_inserter(svg), "M{} {}h{}v{}H{}V{}", x, y, m, m, x, y);
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace ostrel::util

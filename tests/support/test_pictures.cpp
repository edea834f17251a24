#include "support/test_pictures.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include <zlib.h>

#include "image/image.h"

namespace ostrel::test {

void write_jpeg(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  auto jpeg = image::encode_jpeg(solid_rgba(w, h, {grey, grey, grey, 255}), {w, h}, 80);
  if (!jpeg) throw std::runtime_error("JPEG fixture: " + jpeg.error());
  write_bytes(file, *jpeg);
}

// An 8-bit RGBA PNG (one IDAT, filter 0 on every row).
std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                     std::uint32_t h) {
  std::vector<std::uint8_t> raw;
  raw.reserve((std::size_t{w} * 4 + 1) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w * 4),
               rgba.begin() + static_cast<std::ptrdiff_t>(std::size_t{y + 1} * w * 4));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
    throw std::runtime_error("png: compression failed");
  packed.resize(packed_size);

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  auto put32 = [&](std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
  };
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return out;
}

void write_bytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> solid_rgba(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4)
    for (std::size_t c = 0; c < 4; ++c) px[i + c] = rgba[c];
  return px;
}

void write_bmp(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h,
               std::array<std::uint8_t, 3> rgb) {
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + row * h;
  std::vector<std::uint8_t> out(size, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  out[26] = 1;
  out[28] = 24;
  put32(34, row * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = 54 + std::size_t{y} * row + x * 3;
      out[i] = rgb[2];
      out[i + 1] = rgb[1];
      out[i + 2] = rgb[0];
    }
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

}  // namespace ostrel::test

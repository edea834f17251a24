// Small pictures written by the real encoders into a temporary folder, for the decoder tests.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::image::testing {

// A w x h RGBA test card: each pixel (x * 16, y * 16, 100, 255), except the top-left pixel,
// which is pure red, and, when `with_alpha`, the bottom-right pixel is fully transparent.
std::vector<std::uint8_t> test_card(int w, int h, bool with_alpha = false);

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, int w, int h);
std::vector<std::uint8_t> encode_bmp(const std::vector<std::uint8_t>& rgba, int w, int h);
std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& rgba, int w, int h, int quality = 95);
std::vector<std::uint8_t> encode_webp_lossless(const std::vector<std::uint8_t>& rgba, int w, int h);
std::vector<std::uint8_t> encode_tiff(const std::vector<std::uint8_t>& rgba, int w, int h,
                                      const std::filesystem::path& scratch);
// A two-frame GIF of w x h: frame 1 uses palette index (x + y) % 4 with index 3 transparent,
// frame 2 is all index 1. `interlaced` writes frame 1 interlaced.
std::vector<std::uint8_t> encode_gif(int w, int h, bool interlaced, const std::filesystem::path& scratch);
// The palette of encode_gif: black, white, red, green.
extern const std::uint8_t kGifPalette[4][3];

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);

}  // namespace ostrel::image::testing

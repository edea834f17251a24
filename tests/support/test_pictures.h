// Small picture files for tests that load library content.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace ostrel::test {

// An 8-bit RGBA PNG of w x h pixels (one IDAT, no row filters).
std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h);
void write_bytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);

// A w x h RGBA picture of one colour.
std::vector<std::uint8_t> solid_rgba(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba);

// Writes a JPEG (quality 80) of one grey level.
void write_jpeg(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h, std::uint8_t grey = 128);
// Writes a plain 24-bit BMP of one colour.
void write_bmp(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h,
               std::array<std::uint8_t, 3> rgb);

}  // namespace ostrel::test

// Small picture files for tests that load library content.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>

namespace ostrel::test {

// Writes a plain 24-bit BMP of one colour.
void write_bmp(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb);

}  // namespace ostrel::test

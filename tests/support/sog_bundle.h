// SOG bundles written by the tests: meta.json and five RGBA images (PNG) in a ZIP archive made
// with libzip. The parts are plain values, so a test changes one of them and writes the rest.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::test {

// One image's RGBA pixels, width x height x 4, top row first.
struct SogPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  void set(std::size_t index, std::array<std::uint8_t, 4> px) {
    for (std::size_t c = 0; c < 4; ++c) rgba[index * 4 + c] = px[c];
  }
};

struct SogBundle {
  nlohmann::json meta;  // null: no meta.json member
  // By member name ("means_l.png", "means_u.png", "scales.png", "quats.png", "sh0.png").
  std::map<std::string, SogPixels> images;
  // Members written as they stand (in place of, or beside, the images).
  std::map<std::string, std::string> raw;
};

// A valid bundle of `count` splats on w x h images: means mins 0 maxs 1, every splat at the
// origin; scales codebook entry k = 0.01 (k + 1); sh0 codebook entry k = (k - 128) / 64, every
// splat sh0 pixel (128, 128, 128, 255); quats pixel (128, 128, 128, 252) (near the identity: w is the rebuilt
// one).
SogBundle sog_bundle(std::uint64_t count, std::uint32_t w = 64, std::uint32_t h = 64);

// Writes the bundle as a ZIP archive: meta.json, the images as PNG, and `raw`.
void write_sog_bundle(const std::filesystem::path& file, const SogBundle& bundle);
// Writes the members as they stand into a ZIP archive.
void write_zip(const std::filesystem::path& file, const std::map<std::string, std::string>& members);

}  // namespace ostrel::test

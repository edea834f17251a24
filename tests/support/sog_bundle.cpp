#include "support/sog_bundle.h"

#include "support/model_fixtures.h"

#include <zip.h>

#include <cmath>
#include <stdexcept>

#include "support/test_pictures.h"

namespace ostrel::test {

SogBundle sog_bundle(std::uint64_t count, std::uint32_t w, std::uint32_t h) {
  SogBundle b;
  nlohmann::json scales = nlohmann::json::array();
  nlohmann::json sh0 = nlohmann::json::array();
  for (int k = 0; k < 256; ++k) {
    scales.push_back(std::log(0.01 * (k + 1)));  // the codebook holds log scales
    sh0.push_back((k - 128) / 64.0);
  }
  b.meta = {{"version", 2},
            {"count", count},
            {"means", {{"mins", {0, 0, 0}}, {"maxs", {1, 1, 1}}, {"files", {"means_l.png", "means_u.png"}}}},
            {"scales", {{"codebook", scales}, {"files", {"scales.png"}}}},
            {"quats", {{"files", {"quats.png"}}}},
            {"sh0", {{"codebook", sh0}, {"files", {"sh0.png"}}}}};
  const std::size_t n = std::size_t{w} * h;
  const auto filled = [&](std::array<std::uint8_t, 4> px) {
    SogPixels p{w, h, std::vector<std::uint8_t>(n * 4)};
    for (std::size_t i = 0; i < n; ++i) p.set(i, px);
    return p;
  };
  b.images["means_l.png"] = filled({0, 0, 0, 255});
  b.images["means_u.png"] = filled({0, 0, 0, 255});
  b.images["scales.png"] = filled({0, 0, 0, 255});
  b.images["quats.png"] = filled({128, 128, 128, 252});
  b.images["sh0.png"] = filled({128, 128, 128, 255});
  return b;
}

void write_sog_bundle(const std::filesystem::path& file, const SogBundle& bundle) {
  std::map<std::string, std::string> members;
  if (!bundle.meta.is_null()) members["meta.json"] = bundle.meta.dump();
  for (const auto& [name, px] : bundle.images) {
    const auto png = encode_png(px.rgba, px.width, px.height);
    members[name] = std::string(png.begin(), png.end());
  }
  for (const auto& [name, bytes] : bundle.raw) members[name] = bytes;
  write_zip(file, members);
}

void write_zip(const std::filesystem::path& file, const std::map<std::string, std::string>& members) {
  write_zip_entries(file, {members.begin(), members.end()});
}

}  // namespace ostrel::test

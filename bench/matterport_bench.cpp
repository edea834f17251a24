// The cube-to-equirectangular conversion of a 2K skybox against the least it can cost: six
// 2048 x 2048 faces into one 8192 x 4096 picture (128 MiB), against one plain memcpy of a
// written 128 MiB buffer into the written output buffer, in the same run. Prints both times and
// "cube to equirect: ... ratio X (goal <= 3)".
//
// Each measure is the best of several interleaved rounds (the median is printed too): on a shared
// machine other work only ever adds time, so the fastest round is the one closest to the cost.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/image.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kSide = 2048;
constexpr int kRounds = 11;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace ostrel;
  std::array<std::vector<std::uint8_t>, 6> faces;
  std::uint32_t noise = 1;
  for (auto& face : faces) {
    face.resize(static_cast<std::size_t>(kSide) * kSide * 4);
    for (auto& b : face) {
      noise = noise * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(noise >> 24);
    }
  }
  image::CubeFaces cube;
  cube.side = kSide;
  for (std::size_t i = 0; i < 6; ++i) cube.rgba[i] = faces[i];

  const std::size_t bytes = static_cast<std::size_t>(4 * kSide) * (2 * kSide) * 4;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes, 2);

  std::vector<double> convert_ms, copy_ms;
  std::uint64_t checksum = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    const image::EquirectImage out = image::cube_to_equirect(cube);
    convert_ms.push_back(ms_since(start));
    checksum += out.rgba[bytes / 3] + out.width;

    from[static_cast<std::size_t>(round)] = static_cast<std::uint8_t>(round);
    start = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    copy_ms.push_back(ms_since(start));
    checksum += to[bytes / 2];
  }
  const double convert = *std::min_element(convert_ms.begin(), convert_ms.end());
  const double copy = *std::min_element(copy_ms.begin(), copy_ms.end());
  std::printf("six %u faces to %u x %u with cube_to_equirect: best %.1f ms, median %.1f ms (%d rounds)\n",
              kSide, 4 * kSide, 2 * kSide, convert, median(convert_ms), kRounds);
  std::printf("memcpy of 128 MiB: best %.1f ms, median %.1f ms (%d rounds; checksum %llu)\n", copy,
              median(copy_ms), kRounds, static_cast<unsigned long long>(checksum));
  std::printf("cube to equirect: %.1f ms against memcpy %.1f ms ratio %.2f (goal <= 3)\n", convert, copy,
              convert / copy);
  return 0;
}

// Panorama lighting estimate: a luminance-weighted mean light direction over a coarse grid of
// samples, the average colour, and a contrast-based intensity, so 3D objects drawn in front
// of a panorama take on its colour and are lit from its bright side.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "renderer/renderer.h"

namespace ostrel::renderer {

expected<LightParams, std::string> estimate_panorama_lighting(std::uint32_t width, std::uint32_t height,
                                                              std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) return kDefaultLightParams;
  const std::uint64_t needed = std::uint64_t{width} * std::uint64_t{height} * 4;
  if (rgba.size() < needed)
    return unexpected(
        fmt::format("panorama of {} x {} needs {} bytes, got {}", width, height, needed, rgba.size()));

  const float pi = std::numbers::pi_v<float>;
  const float w_f = static_cast<float>(width);
  const float h_f = static_cast<float>(height);
  const std::uint32_t row_step = std::max<std::uint32_t>(1, height / 48);
  const std::uint32_t col_step = std::max<std::uint32_t>(1, width / 96);

  float sum_w = 0.0f;
  float sum_r = 0.0f;
  float sum_g = 0.0f;
  float sum_b = 0.0f;
  float dx = 0.0f;
  float dy = 0.0f;
  float dz = 0.0f;
  float y_max = 0.0f;
  std::array<float, 3> brightest{-0.35f, 0.78f, 0.52f};

  for (std::uint32_t y = 0; y < height; y += row_step) {
    const float phi = (0.5f - (static_cast<float>(y) + 0.5f) / h_f) * pi;
    const float weight = std::max(std::cos(phi), 0.001f);
    const float sin_phi = std::sin(phi);
    for (std::uint32_t x = 0; x < width; x += col_step) {
      const std::size_t at = (std::size_t{y} * width + x) * 4;
      const float r = static_cast<float>(rgba[at]) / 255.0f;
      const float g = static_cast<float>(rgba[at + 1]) / 255.0f;
      const float b = static_cast<float>(rgba[at + 2]) / 255.0f;
      const float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
      const float luma_floor = std::max(luma, 0.02f);
      const float theta = ((static_cast<float>(x) + 0.5f) / w_f - 0.5f) * 2.0f * pi;
      const float sin_theta = std::sin(theta);
      const float cos_theta = std::cos(theta);
      sum_w += weight;
      sum_r += r * weight;
      sum_g += g * weight;
      sum_b += b * weight;
      dx += sin_theta * weight * luma_floor * weight;
      dz += cos_theta * weight * luma_floor * weight;
      dy += sin_phi * luma_floor * weight;
      if (luma > y_max) {
        y_max = luma;
        brightest = {sin_theta * weight, sin_phi, cos_theta * weight};
      }
    }
  }

  const std::array<float, 3> avg{sum_r / sum_w, sum_g / sum_w, sum_b / sum_w};
  const float a = std::sqrt(avg[0] * avg[0] + avg[1] * avg[1] + avg[2] * avg[2]);
  std::array<float, 3> light{};
  const float d2 = dx * dx + dy * dy + dz * dz;
  if (d2 > 0.00001f) {
    const float len = std::sqrt(d2);
    light = {dx / len, dy / len, dz / len};
  } else {
    const float len =
        std::sqrt(brightest[0] * brightest[0] + brightest[1] * brightest[1] + brightest[2] * brightest[2]);
    light = {brightest[0] / len, brightest[1] / len, brightest[2] / len};
  }
  light[1] = std::max(light[1], 0.08f);
  const float intensity = std::min(1.8f, std::max(0.45f, y_max / std::max(a, 0.05f)));
  return LightParams{std::clamp(avg[0], 0.02f, 1.0f),
                     std::clamp(avg[1], 0.02f, 1.0f),
                     std::clamp(avg[2], 0.02f, 1.0f),
                     std::clamp(a, 0.18f, 0.72f),
                     light[0],
                     light[1],
                     light[2],
                     intensity};
}

}  // namespace ostrel::renderer

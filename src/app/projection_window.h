// Where the projection window goes and how large it is: the canvas extent of a room profile,
// the choice of monitor (the first that fits, else the union of all), and how the window's
// surface follows a size change.
#pragma once
#include <cstdint>
#include <span>

#include "profile/profile.h"

namespace ostrel::renderer {
class Renderer;
}

namespace ostrel::app {

inline constexpr const char* kProjectionWindowTitle = "Ostrel Vuriduzev Irezeza";

// Canvas pixels: the largest right and bottom edges of the enabled surfaces' viewports, or
// 1920 x 1080 when no surface is enabled. The reference-mosaic fields are not consulted.
struct CanvasExtent {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool operator==(const CanvasExtent&) const = default;
};
CanvasExtent canvas_extent(const profile::RoomProfile& profile);

// A monitor's full rectangle (taskbar included) in physical desktop pixels; right and bottom
// are exclusive.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// Outer position and inner size of the window, physical desktop pixels.
struct ProjectionBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool operator==(const ProjectionBounds&) const = default;
};

// The first monitor (in enumeration order) at least as large as the canvas, at its own size;
// else the union of all monitors grown to at least the canvas (saturating arithmetic); with
// no monitor at all the canvas itself at (0, 0), each side at least 1.
ProjectionBounds choose_projection_bounds(CanvasExtent canvas, std::span<const MonitorRect> monitors);

// Follows a new inner size of the window: nothing for a zero side or an offscreen renderer;
// otherwise the surface is configured again.
void resize_renderer(renderer::Renderer& renderer, std::uint32_t width, std::uint32_t height);

}  // namespace ostrel::app

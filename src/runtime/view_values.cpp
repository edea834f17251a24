#include "runtime/view_values.h"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <variant>

namespace ostrel::runtime {

namespace {

using RC = RuntimeCommand;

// ---- The view values each command carries, by the member names of the HTTP bodies --------------

struct ViewValue {
  std::string_view member;
  double value;
};

std::array<ViewValue, 1> view_values(const RC::SetYaw& c) { return {{{"degrees", c.degrees}}}; }
std::array<ViewValue, 1> view_values(const RC::YawDelta& c) { return {{{"degrees", c.degrees}}}; }
std::array<ViewValue, 1> view_values(const RC::PitchDelta& c) { return {{{"degrees", c.degrees}}}; }
std::array<ViewValue, 1> view_values(const RC::SetEyeLevel& c) { return {{{"offset_m", c.offset_m}}}; }
std::array<ViewValue, 1> view_values(const RC::SetContentZoom& c) { return {{{"zoom", c.zoom}}}; }
std::array<ViewValue, 3> view_values(const RC::SplatMove& c) {
  return {{{"forward_m", c.forward_m}, {"strafe_m", c.strafe_m}, {"lift_m", c.lift_m}}};
}
std::array<ViewValue, 2> view_values(const RC::TouchDelta& c) {
  return {{{"pixel_delta_x", c.pixel_delta_x}, {"canvas_width", c.canvas_width}}};
}
std::array<ViewValue, 2> view_values(const RC::TouchStart& c) { return {{{"x", c.x}, {"y", c.y}}}; }
std::array<ViewValue, 2> view_values(const RC::TouchEnd& c) { return {{{"x", c.x}, {"y", c.y}}}; }
// Every other command carries no view value.
template <class Command>
std::array<ViewValue, 0> view_values(const Command&) {
  return {};
}

}  // namespace

std::optional<std::string_view> non_finite_view_member(const RuntimeCommand& command) {
  return std::visit(
      [](const auto& c) -> std::optional<std::string_view> {
        for (const ViewValue& v : view_values(c))
          if (!std::isfinite(v.value)) return v.member;
        return std::nullopt;
      },
      command.value);
}

}  // namespace ostrel::runtime

// The one check of view values that the dispatcher, the HTTP routes and the WebSocket share: it
// names the first member that is not finite, in member order, and passes every other command.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>

#include "runtime/view_values.h"

namespace ostrel::runtime {
namespace {

using RC = RuntimeCommand;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kDInf = std::numeric_limits<double>::infinity();

TEST(NonFiniteViewMember, NamesTheFirstMemberThatIsNotFinite) {
  struct Case {
    RC command;
    std::optional<std::string_view> member;
  };
  const Case cases[] = {
      {RC::SetYaw{kNan}, "degrees"},
      {RC::YawDelta{-kInf}, "degrees"},
      {RC::PitchDelta{kInf}, "degrees"},
      {RC::SetEyeLevel{kNan}, "offset_m"},
      {RC::SetContentZoom{kInf}, "zoom"},
      {RC::SplatMove{1.0f, kInf, kNan}, "strafe_m"},
      {RC::SplatMove{1.0f, 2.0f, kInf}, "lift_m"},
      {RC::TouchDelta{kDInf, 0.0}, "pixel_delta_x"},
      {RC::TouchDelta{5.0, kDInf}, "canvas_width"},
      {RC::TouchStart{1.0, kDInf}, "y"},
      {RC::TouchEnd{-kDInf, 1.0}, "x"},
      // Finite values, however large, and commands without view values pass.
      {RC::SetYaw{3.0e38f}, std::nullopt},
      {RC::SplatMove{-1.0f, 0.0f, 1.0f}, std::nullopt},
      {RC::TouchDelta{1.0e300, 1920.0}, std::nullopt},
      {RC::ResetView{}, std::nullopt},
      {RC::Seek{std::numeric_limits<double>::quiet_NaN()}, std::nullopt},
      {RC::Play{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(non_finite_view_member(c.command), c.member) << c.command.name();
}

}  // namespace
}  // namespace ostrel::runtime

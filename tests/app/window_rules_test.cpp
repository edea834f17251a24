// Pure rules of the projection window: canvas extent, monitor choice, frame pacing and keys.
#include <gtest/gtest.h>

#include <limits>

#include "app/projection_window.h"
#include "app/window_keys.h"
#include "app/window_loop.h"

namespace ostrel::app {
namespace {

profile::Surface surface(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                         bool enabled = true) {
  profile::Surface s;
  s.enabled = enabled;
  s.viewport_rect = {x, y, w, h};
  return s;
}

TEST(CanvasExtent, FromEnabledSurfacesOnly) {
  profile::RoomProfile p;
  EXPECT_EQ(canvas_extent(p), (CanvasExtent{1920, 1080}));
  p.surfaces = {surface(0, 0, 5000, 5000, false)};
  EXPECT_EQ(canvas_extent(p), (CanvasExtent{1920, 1080}));
  p.surfaces = {surface(0, 0, 0, 0), surface(10, 20, 0, 0, true)};
  EXPECT_EQ(canvas_extent(p), (CanvasExtent{10, 20}));
  p.surfaces = {surface(0, 0, 1920, 1080), surface(1920, 0, 1920, 1080), surface(3840, 0, 1920, 1080),
                surface(0, 0, 9999, 9999, false)};
  p.reference_mosaic_width = 100;  // not consulted
  EXPECT_EQ(canvas_extent(p), (CanvasExtent{5760, 1080}));
}

TEST(ProjectionBounds, MonitorChoice) {
  struct Case {
    const char* name;
    CanvasExtent canvas;
    std::vector<MonitorRect> monitors;
    ProjectionBounds expected;
  };
  const Case cases[] = {
      {"first that fits, not the union",
       {3840, 1080},
       {{0, 0, 1920, 1080}, {1920, 0, 5760, 1080}},
       {1920, 0, 3840, 1080}},
      {"none fits: union grown to the canvas", {5760, 1080}, {{0, 0, 1920, 1080}}, {0, 0, 5760, 1080}},
      {"larger monitor used at its own size", {800, 600}, {{0, 0, 2560, 1440}}, {0, 0, 2560, 1440}},
      {"zero canvas: first monitor",
       {0, 0},
       {{100, 50, 1380, 1074}, {0, 0, 1920, 1080}},
       {100, 50, 1280, 1024}},
      {"negative coordinates in the union",
       {5000, 1080},
       {{-1920, 0, 0, 1080}, {0, 0, 1920, 1080}},
       {-1920, 0, 5000, 1080}},
      {"no monitor", {0, 0}, {}, {0, 0, 1, 1}},
      {"no monitor, real canvas", {640, 480}, {}, {0, 0, 640, 480}},
      {"saturating union",
       {std::numeric_limits<std::uint32_t>::max(), 10},
       {{std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max(), 5}},
       {std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::uint32_t>::max(), 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_projection_bounds(c.canvas, c.monitors), c.expected) << c.name;
}

TEST(FramePacing, TargetFpsLimits) {
  EXPECT_DOUBLE_EQ(frame_interval_seconds(0), 1.0);
  EXPECT_DOUBLE_EQ(frame_interval_seconds(1), 1.0);
  EXPECT_DOUBLE_EQ(frame_interval_seconds(60), 1.0 / 60.0);
  EXPECT_DOUBLE_EQ(frame_interval_seconds(240), 1.0 / 240.0);
  EXPECT_DOUBLE_EQ(frame_interval_seconds(1000), 1.0 / 240.0);
}

TEST(WindowKeys, RulesInOrder) {
  using N = LogicalKey::Named;
  const auto ch = [](const char* t) { return LogicalKey::character(t); };
  const auto named = [](N n) { return LogicalKey::named_key(n); };
  struct Case {
    LogicalKey key;
    KeyContext ctx;
    KeyAction expected;
  };
  const KeyContext none{};
  const KeyContext ctrl{true, false, false, false};
  const KeyContext ctrl_shift{true, true, false, false};
  const KeyContext kiosk{false, false, true, false};
  const KeyContext kiosk_ctrl{true, false, true, false};
  const KeyContext kiosk_ctrl_shift{true, true, true, false};
  const KeyContext typing{false, false, false, true};
  const Case cases[] = {
      {named(N::F2), none, KeyAction::ToggleDebugOverlay},
      {named(N::F7), none, KeyAction::ToggleNavDebugOverlay},
      {named(N::F4), none, KeyAction::ToggleMenu},
      {ch("l"), ctrl, KeyAction::OpenCalibrationWizard},
      {ch("m"), ctrl, KeyAction::OpenCalibrationWizard},
      {ch("M"), ctrl_shift, KeyAction::None},
      {named(N::Space), none, KeyAction::PlayPause},
      {named(N::Escape), none, KeyAction::UnloadActiveModule},
      {named(N::ArrowLeft), none, KeyAction::SeekBack},
      {named(N::ArrowRight), none, KeyAction::SeekForward},
      {ch("K"), ctrl_shift, KeyAction::ToggleKiosk},
      {ch("S"), ctrl_shift, KeyAction::EnterSafeMode},
      {ch("q"), ctrl, KeyAction::Shutdown},
      {ch("Q"), ctrl_shift, KeyAction::None},
      {ch("r"), none, KeyAction::ResetView},
      {ch("r"), ctrl, KeyAction::None},
      {ch("x"), none, KeyAction::None},
      // Kiosk mode locks the panels and the wizard keys, and keeps everything else.
      {named(N::F2), kiosk, KeyAction::None},
      {named(N::F4), kiosk, KeyAction::None},
      {named(N::F7), kiosk, KeyAction::None},
      {ch("l"), kiosk_ctrl, KeyAction::None},
      {ch("m"), kiosk_ctrl, KeyAction::None},
      {ch("K"), kiosk_ctrl_shift, KeyAction::ToggleKiosk},
      {ch("q"), kiosk_ctrl, KeyAction::Shutdown},
      {ch("S"), kiosk_ctrl_shift, KeyAction::EnterSafeMode},
      {ch("r"), kiosk, KeyAction::ResetView},
      {named(N::Space), kiosk, KeyAction::PlayPause},
      {named(N::Escape), kiosk, KeyAction::UnloadActiveModule},
      {named(N::ArrowRight), kiosk, KeyAction::SeekForward},
      // While a GUI text field is edited only the chords apply.
      {named(N::Space), typing, KeyAction::None},
      {named(N::Escape), typing, KeyAction::None},
      {ch("r"), typing, KeyAction::ResetView},
      {named(N::F2), typing, KeyAction::ToggleDebugOverlay},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(decide_window_key(cases[i].key, cases[i].ctx), cases[i].expected) << "case " << i;
}

}  // namespace
}  // namespace ostrel::app

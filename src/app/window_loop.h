// The standalone run mode's projection window and its event loop: creates the borderless,
// always-on-top, per-pixel transparent window over the monitors that fit the room, builds the
// renderer and the GUI for it, then handles every window event until shutdown: drains the
// runtime commands, applies profile changes, runs the app tick, turns keys into actions,
// paces redraws to `target_fps` and composes each frame.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/loop_services.h"
#include "app/operator_overlay.h"
#include "config/config.h"
#include "config/data_folder.h"
#include "profile/profile.h"
#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"

namespace ostrel::app {

// What start-up hands to the window loop.
struct StandaloneWindowInputs {
  runtime::SharedStateHandle shared;
  config::Config config;  // the settings as start-up finished them
  config::DataPaths paths;
  runtime::RuntimeCommandReceiver commands;  // the one receiver of the command channel
  runtime::RuntimeCommandSender sender;      // for the loop's own keys and the start-up wizard request
  profile::RoomProfile profile;              // the chosen room profile (also when the shared state has none)
  // The search cache loaded at start-up: query key -> results.
  media_pipeline::SearchCache search_cache;
  bool open_wizard_on_start = false;  // the first-launch profile: open the wizard once the window exists
  LoopServices services;
  // The operator overlay's body (menu pill, panels); without one the frame has no overlay and
  // a hidden projection takes no mouse input at all.
  std::shared_ptr<OperatorOverlay> operator_ui;

  // Test and measurement hook: called on the loop thread after each presented frame.
  std::function<void()> on_frame_presented;
};

// Runs the projection window on the calling (main) thread until the loop ends: by shutdown
// (close request, Ctrl+Q, the shutdown command), by Ctrl+Shift+S (safe mode), after a failed
// window creation or after the safe-mode visit that follows a GPU failure. Returns 0 when the
// loop ended normally, 1 when the windowing system could not be started at all.
int run_standalone_window(StandaloneWindowInputs inputs);

// Frame pacing: `target_fps` limited to 1..240 (0 counts as 1), as a frame interval.
double frame_interval_seconds(std::uint32_t target_fps);

}  // namespace ostrel::app

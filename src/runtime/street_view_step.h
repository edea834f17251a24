// One Street View navigation step, shared by every place that starts one (the WebSocket, the
// operator window's map buttons, a press held on the projection, the control API): the centre
// heading the viewer looks at, the claim of the loading flag with the trace begun, and the step
// itself (lookup, load, the yaw that keeps the compass direction, the trace finished, the
// panorama shown). Each caller gives its own source, largest deviation and log lines.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"
#include "streetview/streetview.h"

namespace ostrel::runtime {

using StreetViewHandle = Guarded<streetview::StreetViewState>;

// Called from any thread. Under the Street View write lock: sets `loading` when it was clear;
// false when a load runs.
bool claim_street_view_loading(const StreetViewHandle& street_view);
// Called from any thread. Clears `loading` under the Street View write lock.
void clear_street_view_loading(const StreetViewHandle& street_view);

// What a step starts from.
struct StepBasis {
  StreetViewHandle street_view;
  double yaw = 0.0;                // the view yaw, degrees
  double forward_direction = 0.0;  // the active profile's, 0 without one
  double pano_heading = 0.0;       // the current panorama's, 0 without one
  double center_heading = 0.0;     // the compass heading the viewer looks at, [0, 360)
  std::uint8_t quality = 1;        // from the active profile's mosaic width
};

// Called from any thread. Read under the shared state's read lock with the Street View read
// lock inside it.
StepBasis street_view_step_basis(const SharedStateHandle& shared);

// What a step was asked and keeps.
struct StepPlan {
  std::string source;     // "websocket", "native_map", "double_tap", "rest"
  std::string direction;  // the direction word as received
  double center_heading = 0.0;
  double target_heading = 0.0;  // [0, 360)
  double keep_heading = 0.0;    // the compass heading the viewer faces after the step, [0, 360)
  double max_deviation = 80.0;  // degrees
  std::uint8_t quality = 1;
};

enum class StepStart {
  Begun,           // `loading` set and the trace begun
  AlreadyLoading,  // another load holds `loading`; nothing changed
  NoPanorama,      // nothing current: `loading` was set and cleared again, no trace
};

// Called from any thread. Under one hold of the Street View write lock: refuses while `loading`
// is set, else sets it and begins the trace (without a current panorama it clears `loading` and
// refuses, unless `without_panorama` lets the step run on to its empty lookup).
StepStart begin_street_view_step(const StreetViewHandle& street_view, const StepPlan& plan,
                                 bool without_panorama = false);

// Each caller's log lines for the step's outcomes; an empty one logs nothing.
struct StepLog {
  std::function<void(const std::optional<streetview::NavChoice>&)> looked_up;  // after the lookup
  std::function<void()> no_destination;
  std::function<void(const streetview::NavChoice&)> chosen;  // before the load
  std::function<void(const streetview::NavChoice&, const std::string& error)> failed;
  std::function<void(const streetview::NavChoice&, double pano_heading, double yaw)> loaded;
};

struct StepResult {
  enum class Kind { NoDestination, LoadFailed, Loaded } kind = Kind::NoDestination;
  std::optional<streetview::NavChoice> choice;
  std::string error;  // LoadFailed
  double yaw = 0.0;   // Loaded: the yaw sent to the loop with the panorama, degrees
};

// Blocks (a worker thread; no lock is held across a request). The step after a Begun start: the
// projected lookup towards the target, the load of the choice, the yaw that keeps
// `keep_heading` sent to the loop as SetYaw just before ShowStreetViewPano, and the trace
// finished with "loaded <id>", "load failed: <error>" or "no destination near <target>°".
// `loading` is clear at its end on every path.
StepResult run_street_view_step(const SharedStateHandle& shared, const StreetViewHandle& street_view,
                                const RuntimeCommandSender& commands, const StepPlan& plan,
                                const StepLog& log);

}  // namespace ostrel::runtime

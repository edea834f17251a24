// The Street View jobs of the projection window and the operator window: a press held on the
// projection steps forward (hold navigation), a tap on the native map loads the panorama nearest
// to it, and the map's move buttons step forward or back. Each job runs on an unjoined thread of
// its own so the window thread never waits for the network; one `nav_in_progress` flag lets one
// of them run at a time, and the Street View `loading` flag keeps them apart from every other
// load.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile/profile.h"
#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"
#include "runtime/street_view_step.h"
#include "util/guarded.h"

namespace ostrel::app {

// The last press-and-hold step on the projection, for the debug panel. Written by the window
// thread when a hold fires and by the hold's thread when it has chosen a panorama.
struct DoubleTapDebug {
  std::vector<std::pair<std::string, double>> links{};     // the current panorama's (id, heading)
  std::optional<std::pair<std::string, double>> chosen{};  // the link the step chose
  std::array<double, 2> tap_px{0.0, 0.0};                  // press position, window pixels
  std::array<double, 2> tap_uv{0.5, 0.5};                  // the aimed point: the view centre
  double heading_offset = 0.0;                             // degrees from the view centre
  double yaw_at_tap = 0.0;                                 // degrees
  double forward = 0.0;                                    // the forward direction used, degrees
  double target_heading = 0.0;                             // degrees
  std::array<float, 3> surface_point{0.0f, 0.0f, -1.0f};   // straight ahead
  bool inside = false;                                     // the press lay on an enabled surface
  bool operator==(const DoubleTapDebug&) const = default;
};

using NavInProgress = std::shared_ptr<std::atomic<bool>>;

// What the Street View jobs share across threads: the flag that lets one job run at a time (set
// by compare-and-exchange by a starter, cleared by the job's thread or by a starter that gives
// up) and the hold record (behind its own lock).
struct StreetViewJobs {
  NavInProgress nav_in_progress = std::make_shared<std::atomic<bool>>(false);
  Guarded<DoubleTapDebug> last_hold = Guarded<DoubleTapDebug>::make();
};

inline constexpr double kMapStepMaxDeviation = 80.0;   // degrees
inline constexpr double kHoldStepMaxDeviation = 60.0;  // degrees
inline constexpr std::uint32_t kTapSearchRadiusMeters = 50;

// ---- Native map taps ------------------------------------------------------------------------------

// Blocks. Loads the panorama nearest to the tapped point (50 m, widening) and shows it; the yaw
// stays. On failure `loading` is cleared and the warning logged.
void load_street_view_at_tap(const runtime::StreetViewHandle& street_view, double lat, double lng,
                             std::uint8_t quality, const runtime::RuntimeCommandSender& commands);
// Thread body: the tap load, then `nav_in_progress` cleared.
void run_native_map_tap(runtime::RuntimeCommandSender commands, runtime::StreetViewHandle street_view,
                        NavInProgress nav_in_progress, double lat, double lng, std::uint8_t quality);
// Called from the window thread; returns at once. Takes `nav_in_progress` (a tap while a job
// runs is ignored) and `loading` (given up while a load runs), then starts the tap's thread.
// True when the thread started.
bool start_native_map_tap(const runtime::SharedStateHandle& shared,
                          const runtime::RuntimeCommandSender& commands, const NavInProgress& nav_in_progress,
                          double lat, double lng);

// ---- Map steps --------------------------------------------------------------------------------------

// Called from the window thread; returns at once. Refuses with a log line (a job running, an
// unknown word, a load running, no current panorama) or begins the trace with source
// "native_map" and starts the step's thread.
void start_native_map_nav(std::string_view direction, const runtime::SharedStateHandle& shared,
                          const runtime::RuntimeCommandSender& commands,
                          const NavInProgress& nav_in_progress);
// Blocks. The step towards `target_heading`, keeping `view_heading` after the move.
void native_map_nav_step(const runtime::StreetViewHandle& street_view, double target_heading,
                         double max_deviation, double view_heading, std::uint8_t quality,
                         const runtime::SharedStateHandle& shared, const std::string& source,
                         const std::string& direction, const runtime::RuntimeCommandSender& commands);
// Thread body: the map step, then `nav_in_progress` cleared.
void run_native_map_nav(runtime::RuntimeCommandSender commands, std::string direction,
                        runtime::StreetViewHandle street_view, runtime::SharedStateHandle shared,
                        std::string source, NavInProgress nav_in_progress, double target_heading,
                        double max_deviation, double view_heading, std::uint8_t quality);

// ---- Hold navigation --------------------------------------------------------------------------------

// Blocks. The hold's step towards `heading`, which it keeps; the chosen link goes into the record.
void hold_nav_step(const runtime::StreetViewHandle& street_view, double heading,
                   const Guarded<DoubleTapDebug>& record, std::uint8_t quality,
                   const runtime::SharedStateHandle& shared, const runtime::RuntimeCommandSender& commands);
// Thread body: the hold step, then `nav_in_progress` cleared (sequentially consistent).
void run_hold_nav(runtime::RuntimeCommandSender commands, runtime::SharedStateHandle shared,
                  runtime::StreetViewHandle street_view, Guarded<DoubleTapDebug> record,
                  NavInProgress nav_in_progress, double target_heading, std::uint8_t quality);

// Window thread: a hold that stayed still for its time at `point` (window points) on the
// projection of `profile`. Takes `nav_in_progress`, records the hold, takes `loading`, begins the
// trace with source "double_tap" and starts the hold's thread; otherwise logs why it did not.
// True when the thread started.
bool start_hold_navigation(const runtime::SharedStateHandle& shared,
                           const runtime::RuntimeCommandSender& commands, const profile::RoomProfile& profile,
                           const StreetViewJobs& jobs, std::array<double, 2> point);

}  // namespace ostrel::app

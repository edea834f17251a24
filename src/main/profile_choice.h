// The start-up choice of the room profile: the last active one, else the newest one that
// loads, else (standalone) the in-memory first-launch room with the wizard opening on start,
// or (Intuiface) safe mode until a profile exists.
#pragma once
#include <filesystem>
#include <functional>

#include "config/config.h"
#include "profile/profile.h"
#include "runtime/shared_state.h"

namespace ostrel::runtime {

struct StartupProfile {
  profile::RoomProfile profile;
  bool open_wizard_on_start = false;  // the first-launch room: open the wizard once the window exists
};

// Shows safe mode and returns once the operator left it with a profile to use.
using SafeModeRunner =
    std::function<void(runtime::SharedStateHandle, std::filesystem::path profiles_dir, bool intuiface)>;

// Main thread, after the control server started. Makes the chosen profile active in the shared
// state (replacing the summary list) and returns it.
StartupProfile choose_startup_profile(const runtime::SharedStateHandle& state,
                                      const std::filesystem::path& profiles_dir, config::RuntimeMode mode,
                                      bool safe_mode, const SafeModeRunner& run_safe_mode);

// Summaries newest first by update time (creation time where none is stored); entries with
// neither time last; equal times keep their order.
void sort_newest_first(std::vector<profile::RoomProfileSummary>& summaries);

}  // namespace ostrel::runtime

// Safe mode: a small window of its own that tells the operator why the projection did not start,
// lists the room profiles of the profiles folder and offers three ways out (load one, author a
// new one with the calibration wizard, exit). The control server keeps running meanwhile.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/shared_state.h"
#include "util/channel.h"

namespace ostrel::runtime {

// What the window asks of `run_safe_mode` when it closes.
struct SafeModeChoice {
  struct LoadProfile {
    std::string id;
    std::filesystem::path file;  // the listed file the profile came from
  };
  struct LaunchWizard {};
  struct Exit {};
  std::variant<LoadProfile, LaunchWizard, Exit> value;
};
using SafeModeChoiceChannel = Channel<SafeModeChoice>;

// One listed profile file.
struct SafeModeProfile {
  std::string id;
  std::string name;  // "Unnamed" when the file has none
  std::filesystem::path file;
};

// The window's application object; one per opening of the window.
struct SafeModeApp {
  std::optional<std::size_t> selected;  // index into `profiles`
  SafeModeChoiceChannel::Sender choice_tx;
  std::string message;  // shown under the heading
  std::filesystem::path profiles_dir;
  std::vector<SafeModeProfile> profiles;
  bool close_requested = false;

  // One frame: the body; false once a choice asked the window to close.
  bool update();
};

// Reads the profiles folder (in listing order; files whose extension is exactly "json" and whose
// top-level object has a non-empty string "id") into a new app.
SafeModeApp create_safe_mode_app(std::string message, SafeModeChoiceChannel::Sender choice_tx,
                                 std::filesystem::path profiles_dir);

// The body: heading, message, the profile list with its load button, the action row.
void safe_mode_window_ui(SafeModeApp& app);
// "Reconfigure (Launch Wizard)" and "Exit".
void safe_mode_action_buttons(SafeModeApp& app);

// The file a choice loads: `<id>.json` in the profiles folder when the id is a UUID, otherwise
// the listed file itself (an id that is not a UUID never becomes a file name).
std::filesystem::path safe_mode_profile_path(const std::filesystem::path& profiles_dir,
                                             const SafeModeChoice::LoadProfile& choice);

// Main thread, while the control server runs. Shows the window until a profile is active (then
// returns with the runtime state idle and `last_profile_id` saved) or the operator exits (then
// the process ends with status 0). When the window cannot open the process ends with status 1.
void run_safe_mode(runtime::SharedStateHandle state, std::filesystem::path profiles_dir, bool intuiface);

}  // namespace ostrel::runtime

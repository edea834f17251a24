// The local Intuiface Player: finding its executable on this machine, whether it runs, starting
// it with the runtime's options, and ending it. Processes are found by the executable's full
// path, never by a bare name, so another program called "Player" is neither counted nor ended.
// Every call here is blocking (file-system searches, process scans, the wait for an end): the
// control server runs them as blocking work. Called from any thread.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_list.h"
#include "util/expected.h"

namespace ostrel::intuiface {

inline constexpr std::string_view kPlayerLogTarget = "ostrel_runtime::api::intuiface";

inline constexpr std::string_view kPlayerNotFound =
    "Intuiface Player executable was not found in common install locations";
inline constexpr std::string_view kPlayerNameNotFound = "Intuiface Player executable name was not found";
inline constexpr std::string_view kPlayerAlreadyRunning = "Intuiface Player is already running";
inline constexpr std::string_view kPlayerLaunchRequested = "Intuiface Player launch requested";
inline constexpr std::string_view kPlayerCloseRequested = "Intuiface Player close requested";
inline constexpr std::string_view kPlayerNotRunning = "Intuiface Player is not running";

// How long a close waits for the Player to be gone.
inline constexpr std::chrono::milliseconds kPlayerExitWait{3000};

// The answer of the launch, close and restart routes.
struct PlayerLaunchResult {
  bool launched = false;            // true only when this request started the Player
  std::optional<std::string> path;  // the executable's path as text
  std::string message;
  bool operator==(const PlayerLaunchResult&) const = default;
};

// The Windows form's local application-data folder: LOCALAPPDATA when set and valid text, else
// this user's local data folder in its place; none when neither is known.
std::optional<std::filesystem::path> local_app_data_dir();

// The folders the Player is looked for under, in order: the values of ProgramFiles,
// ProgramFiles(x86) and LOCALAPPDATA when set (without LOCALAPPDATA this user's local data
// folder), then /opt and /usr/local where the Windows form has its two program folders.
std::vector<std::filesystem::path> player_search_roots();

// The first Player executable under the roots: in each root the folders "Programs/intuiface-player",
// "Intuiface/Player", "Intuiface/Intuiface Player" and "Intuiface"; in each folder the names
// "intuiface-player", "IntuifacePlayer", "Intuiface Player" and "Player" (with the platform's
// executable suffix); when none of them is there, the folder and two levels of subfolders are
// searched for an executable whose lower-cased name contains "intuiface" and "player".
// Candidates must be executable files.
std::optional<std::filesystem::path> find_player_exe_under(const std::vector<std::filesystem::path>& roots);

// The Player's executable: `configured` (the setting intuiface_player_path) when it names an
// executable file, else the search under player_search_roots().
std::optional<std::filesystem::path> find_intuiface_player_exe(const std::optional<std::string>& configured);

// Whether a process runs the executable; a process list that cannot be read counts as not running.
bool is_intuiface_player_running(const std::filesystem::path& exe);

// Ends every process running the executable at once. A process that refuses is logged at warn
// ("Could not end Intuiface Player process {}: {}") and the close still succeeds; the error is
// the system's reason when the process list cannot be read, or kPlayerNameNotFound.
[[nodiscard]] expected<platform::ProcessEnd, std::string> close_intuiface_player(
    const std::filesystem::path& exe);

// After a close: waits until the ended processes are gone, at most kPlayerExitWait (on the
// processes themselves, not by asking again and again); no error when one still runs then.
void wait_for_intuiface_player_exit(platform::ProcessEnd& ended);

// The folder of the Player's disk cache: LOCALAPPDATA/Ostrel/IntuifacePlayerCache, or the same
// under this user's local data folder without LOCALAPPDATA; none when neither is known.
std::optional<std::filesystem::path> player_cache_dir();

// Starts the Player unless it runs already: in its own folder, with
// "--disable-gpu-shader-disk-cache" and "--disk-cache-dir={cache}" (left out, with a warning,
// when the cache folder cannot be made), detached from the runtime. The error is the system's
// reason why it could not be started.
[[nodiscard]] expected<PlayerLaunchResult, std::string> launch_intuiface_player(
    const std::filesystem::path& exe);

// What the launch, close and restart routes ask of the Player.
enum class PlayerAction { Launch, Close, Restart };

// The Player found (find_intuiface_player_exe, else kPlayerNotFound), then the action: a launch
// starts it; a close ends a running Player and waits for it to be gone; a restart does both. The
// error is the text of what failed.
[[nodiscard]] expected<PlayerLaunchResult, std::string> carry_out_player_action(
    PlayerAction action, const std::optional<std::string>& configured);

}  // namespace ostrel::intuiface

// The calibration wizard's window: the four steps (mosaic, surfaces, viewports, preview and
// save) drawn with Dear ImGui from a WizardApp, the save that writes a new profile file, and the
// two hosts: a separate native window that blocks its caller, and the inline host (the
// projection window's overlay), which draws `wizard_window_ui` into a window of its own each
// frame and polls the result channel.
// Single-threaded: a WizardApp belongs to the thread that draws it.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "profile/profile.h"
#include "util/channel.h"
#include "util/expected.h"
#include "wizard/wizard.h"

namespace ostrel::wizard {

inline constexpr const char* kWizardTitle = "Ostrel — Room Calibration Wizard";

// What a successful save hands to the host.
struct WizardOutcome {
  profile::RoomProfile profile;                    // exactly as written to disk
  std::optional<std::string> setup_password_hash;  // the new hash, the kept one, or none
};

// Saved (a present outcome) or cancelled (an absent one). The host takes the first message; an
// empty channel and a vanished sender are told apart by `Receiver::closed`.
using WizardResultChannel = Channel<std::optional<WizardOutcome>>;

// Hands a profile being edited to the projection for a live preview; false when the runtime is
// gone (the preview is then dropped).
using WizardPreviewSender = std::function<bool(profile::RoomProfile)>;

// One open wizard, owned by its host.
struct WizardApp {
  WizardState state;
  WizardResultChannel::Sender result_tx;
  std::optional<WizardPreviewSender> command_tx;  // absent: no live preview (safe mode)
  std::filesystem::path profiles_dir;
  std::size_t add_kind = 1;  // index into the kind list of the add row (1 = Front Wall)
  unsigned step = 0;         // 0 Mosaic, 1 Surfaces, 2 Viewport, 3 Preview & Save
  bool close_on_finish = false;
  bool close_requested = false;  // set by a save or a cancel when close_on_finish is set
};

// The label of a role wherever the wizard shows one: "Left Wall", "Front Wall", ...
std::string_view wizard_role_label(SurfaceRole role);

// The body, drawn into ImGui's current window: title, step header, error line, the step, the
// navigation row, and the preview of a frame with a change.
void wizard_window_ui(WizardApp& app);

// The wizard as a movable window of its own inside another GUI (the projection window's
// overlay): first placed at (72, 48), 680 x 760 points. Returns the window's rectangle (min x,
// min y, max x, max y) in the GUI's points.
std::array<float, 4> wizard_overlay_window(WizardApp& app);

// The two password fields turned into the hash to store: both blank keeps the stored one;
// otherwise the trimmed new password must have at least 4 bytes and equal the trimmed
// confirmation. Pure.
[[nodiscard]] expected<std::optional<std::string>, std::string> resolve_setup_password(
    const WizardState& state);

// Shares the mosaic width out among the main-group surfaces and recomputes every surface.
void redistribute_viewports(WizardState& state);
// Moves surfaces[index] to the secondary canvas right of the wall mosaic (growing the mosaic).
void place_on_floor_canvas(WizardState& state, std::size_t index);

// A main-group surface: its group, trimmed, is absent, empty or exactly "main".
bool in_main_group(const WizardSurface& surface);

// The canvas groups of the layout pictures: sorted, without repeats, "main" swapped to the front.
std::vector<std::string> wizard_canvas_groups(const WizardState& state);
struct GroupCanvas {
  std::uint32_t x = 0, y = 0, width = 1, height = 1;
};
// The canvas of a group: the whole mosaic for "main", else its surfaces' bounding box; none for
// a group without surfaces.
std::optional<GroupCanvas> wizard_group_canvas(const WizardState& state, std::string_view group);
// "{} canvas — offset {},{} size {}×{}".
std::string group_canvas_label(std::string_view group, const GroupCanvas& canvas);

// The click on "Save Profile" and the one on "Cancel".
void save_wizard_profile(WizardApp& app);
void cancel_wizard(WizardApp& app);

// Opens the wizard in a window of its own ("Ostrel — Room Calibration Wizard", 600 x 700) and
// blocks until it closes. Success with the outcome of a save, or with none when it was cancelled
// or closed; failure (also logged) when the window cannot open. Main thread only.
[[nodiscard]] expected<std::optional<WizardOutcome>, std::string> launch_wizard_window(
    std::uint32_t mosaic_width, std::uint32_t mosaic_height, const std::filesystem::path& profiles_dir,
    const std::optional<profile::RoomProfile>& profile, const std::optional<std::string>& setup_password_hash,
    std::optional<WizardPreviewSender> command_tx);

// A new wizard for a host: the profile's state (or the default room) on the mosaic, the stored
// hash, a fresh result channel whose receiver is returned beside it.
std::pair<WizardApp, WizardResultChannel::Receiver> create_wizard_app(
    std::uint32_t mosaic_width, std::uint32_t mosaic_height, std::filesystem::path profiles_dir,
    const std::optional<profile::RoomProfile>& profile, std::optional<std::string> setup_password_hash,
    std::optional<WizardPreviewSender> command_tx, bool close_on_finish);

// Test seam for scripted input: when set, every labelled control of the wizard and safe-mode
// windows reports its label and screen rectangle (min x, min y, max x, max y) as it is drawn.
using GuiItemRecorder = std::function<void(std::string_view label, float x0, float y0, float x1, float y1)>;
void set_gui_item_recorder(GuiItemRecorder recorder);
// Reports the last drawn ImGui item under `label` to the recorder, when one is set.
void note_gui_item(std::string_view label);

}  // namespace ostrel::wizard

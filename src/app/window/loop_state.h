// The projection window's loop state and the steps each file of the loop provides: window
// creation, the inline wizard host, frame composition, key actions and pointer input; the
// event loop (event_loop.cpp) drives them. Loop thread only, all of it.
#pragma once
#include <SDL.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/log_target.h"
#include "app/loop_services.h"
#include "app/touch_gestures.h"
#include "app/window_loop.h"
#include "platform/gui_input.h"
#include "platform/input_shape.h"
#include "platform/pointer_time.h"
#include "renderer/renderer.h"
#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"
#include "util/channel.h"
#include "wizard/wizard_ui.h"

namespace ostrel::app::window {

using Clock = std::chrono::steady_clock;

// Frames drawn after the last input the GUI took, so that hover and layout changes settle.
constexpr int kGuiSettleFrames = 2;

using media_pipeline::YoutubeSearchResult;

// ---- Loop state -------------------------------------------------------------------------------

// The calibration wizard shown inside the projection window's overlay: the wizard itself and
// the receiving end of its result channel, polled once per pass of the loop.
struct InlineWizard {
  wizard::WizardApp app;
  wizard::WizardResultChannel::Receiver results;
  bool projection_visible_before = false;  // shown again (or hidden) as it was once the wizard ends
};

struct MenuPill {
  bool visible = false;
  std::array<float, 4> rect{};  // window points: min x, min y, max x, max y
};

struct WindowLoopState {
  // -- resources
  std::optional<renderer::Renderer> renderer;
  SDL_Window* window = nullptr;
  bool gui = false;                   // the GUI context and its SDL/OpenGL back ends exist
  platform::GuiInputQueue gui_input;  // the events the GUI's next frames take, one step each
  float pixels_per_point = 1.0f;
  runtime::SharedStateHandle shared;
  runtime::RuntimeCommandReceiver commands;
  runtime::RuntimeCommandSender sender;
  LoopServices services;
  profile::RoomProfile profile_copy;
  bool open_wizard_on_start = false;
  std::function<void()> on_frame_presented;
  std::shared_ptr<OperatorOverlay> operator_ui;

  // -- overlay
  OperatorUiState ui;  // the overlay's flags, menu position and search results
  std::optional<InlineWizard> inline_wizard;
  std::vector<std::array<float, 4>> overlay_panel_rects;
  MenuPill menu_pill;
  std::optional<std::vector<platform::ShapeRect>> applied_region;
  bool projection_was_visible = false;  // in the last drawn frame (the keyboard follows a show)

  // -- frame rate
  float smoothed_fps = 0.0f;
  Clock::time_point last_frame_at = Clock::now();
  Clock::time_point last_fps_publish_at = Clock::now();

  // -- timers
  Clock::time_point last_tick_at{};
  Clock::time_point last_status_push_at{};
  Clock::time_point next_frame_at = Clock::now();

  // -- command drain
  std::filesystem::path search_cache_dir;

  // -- pointer gestures on the projection
  YawInertia inertia;
  MouseDrag mouse_drag;
  PressHold hold;  // a press held still steps Street View forward
  // The window system's time of the latest button change, read just before SDL's own event for
  // it, and that of the press that started a mouse hold.
  std::optional<platform::ButtonServerTime> button_time;
  std::optional<std::uint32_t> hold_press_server_ms;
  // Fingers that landed on a 3D object drag it instead of turning the view.
  model_asset::ObjectTouchMap object_touches;

  // -- redraw on change
  std::optional<renderer::FrameKey> drawn_key;      // of the last presented frame
  std::uint64_t overlay_serial = 0;                 // moves on with every change of the overlay
  int gui_frames_owed = 0;                          // the GUI settles over a few frames after input
  std::optional<Clock::time_point> gui_repaint_at;  // a repaint the overlay asked for
  std::optional<std::size_t> drawn_overlay_key;     // what the shown menu panel was drawn from
  // What the GUI drew in the last frame: a frame whose GUI differs from the one before may still
  // be settling (an auto-sized window measures itself in its first frame, new rows move the
  // rest), so one more is drawn; an unchanged one ends the run of frames.
  std::size_t drawn_gui_hash = 0;
  bool gui_changed = false;

  // -- loop control
  bool exit_requested = false;
  bool redraw_requested = false;
  std::optional<Clock::time_point> wait_until;
  std::optional<Clock::time_point> last_heartbeat;  // of the loop's last heartbeat
  std::shared_ptr<std::atomic<bool>> wake_pending = std::make_shared<std::atomic<bool>>(false);
};

inline void request_redraw(WindowLoopState& st) { st.redraw_requested = true; }

// ---- Window creation (creation.cpp) ---------------------------------------------------------------

// The "resumed" step: the borderless projection window over the monitors that fit the room,
// its renderer and its GUI. A failure ends the loop (after the safe-mode visit of a GPU failure).
void create_projection_window(WindowLoopState& st);
void destroy_gui(WindowLoopState& st);

// ---- Inline wizard host (inline_wizard.cpp) -------------------------------------------------------

// Opens the calibration wizard in the overlay (or raises the one open).
void open_inline_wizard(WindowLoopState& st);
// Takes the wizard's outcome when it has sent one: a saved profile becomes the active one.
void collect_inline_wizard_outcome(WindowLoopState& st);
// Draws the open inline wizard in a window of its own over the projection, during the GUI
// frame; returns that window's rectangle (window points: min x, min y, max x, max y) for the
// input region, or none when no wizard is open.
std::optional<std::array<float, 4>> show_inline_wizard(WindowLoopState& st);

// ---- Frame (frame.cpp) ------------------------------------------------------------------------------

// Draws and presents one frame: the content, the overlay, the window's input region.
void render_frame(WindowLoopState& st);
// Whether the pace's next frame is worth drawing: something it depends on changed since the
// last presented frame, an animation runs, or the GUI still settles.
bool frame_wanted(WindowLoopState& st);

// ---- Key actions (key_actions.cpp) ------------------------------------------------------------------

// Turns a key press into its action; actions on what the loop's commands own are sent as
// `RuntimeCommand`s like every other input.
void handle_key_press(WindowLoopState& st, const SDL_Keysym& ks);

// ---- Pointer input (pointer_input.cpp) --------------------------------------------------------------

// Touches and mouse drags on the projection turn the view; a release may start inertia. A touch
// that lands on a 3D object drags, twists and pinches the object instead.
void handle_pointer_event(WindowLoopState& st, const SDL_Event& ev);
// Closes the drag of a touch that the GUI took.
void close_consumed_touch(WindowLoopState& st, const SDL_Event& ev);
// A left-button release the GUI took still ends a mouse drag of the view that began with a
// press the GUI had not yet claimed (the pointer arrived on it in the same burst of events), so
// later moves do not go on turning the view. It ends without a fling.
void close_consumed_mouse_release(WindowLoopState& st, const SDL_Event& ev);
// One inertia step per loop turn while a fling still turns the view.
void inertia_step(WindowLoopState& st);
// A press or touch the GUI took ends a pending hold.
void cancel_hold_for_gui_event(WindowLoopState& st, const SDL_Event& ev);
// A window-system message: the time of a button change it carries is kept for SDL's own event
// about that change, which follows it.
void note_window_system_message(WindowLoopState& st, const SDL_Event& ev);
// The hold check of the idle step: a hold whose time has come starts its Street View step; a
// pending one gives the time the loop must wake at.
std::optional<Clock::time_point> hold_check(WindowLoopState& st);

}  // namespace ostrel::app::window

// The operator window: the GUI drawn over the projection once per rendered frame (the menu panel
// and pill with the menu bar and seek bar, the hosted windows, the inline wizard's window), and
// the helpers its panels share. Main thread only, except where a function says otherwise.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/operator_overlay.h"
#include "operator/gui_kit.h"
#include "operator/loading_screen.h"
#include "operator/qr_texture.h"

namespace ostrel::runtime {

// What the overlay keeps of the GUI toolkit itself: the baked fonts, the animations and the
// images it made on the renderer's device (released by `release_textures` while that device's
// context is still current, before the GUI and the renderer go).
struct OverlayGui {
  gui::OperatorFonts fonts;
  gui::BoolAnimations animations;
  float dt = 0.0f;  // seconds since the last drawn frame
  // The drag in progress of the pill or the panel: where it began (the reference of a first
  // save) and whether the held pill moved at all (a press released unmoved is a click).
  float drag_start_y = 0.0f;
  bool pill_moved = false;
  // The phone panels' QR codes, each kept until its link changes, and the loading screen's logo.
  operator_window::QrTextureSlot dashboard_qr;
  operator_window::QrTextureSlot pairing_qr;
  operator_window::LoadingLogo loading_logo;

  void release_textures();
};

// One frame of the overlay, in its drawing order. Call inside the GUI toolkit's frame.
void operator_ui(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state);

// The overlay that start-up installs in the window loop.
std::shared_ptr<app::OperatorOverlay> make_operator_overlay();

// ---- Menu panel and pill (menu_panel.cpp) ------------------------------------------------------

// The slide time of the menu panel, seconds.
inline constexpr float kMenuSlideSeconds = 0.42f;
// The pill's size in points.
inline constexpr float kPillWidth = 46.0f;
inline constexpr float kPillHeight = 92.0f;

// Places `menu_position` the first time the panel or the pill is drawn.
void place_menu_position(const app::OverlayFrameInput& in, app::OperatorUiState& state,
                         const gui::ContentRect& area);
// The menu panel (while `menu_visible`) or the pill; reports their rectangles in `in`.
void menu_panel_or_pill(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state);

// ---- Menu bar (menu_bar.cpp) --------------------------------------------------------------------

// "{h}:{mm}:{ss}" from an hour up, else "{m}:{ss}"; negative and NaN count as 0.
std::string clock_text(double seconds);

// Play or Pause and Stop, for the state text and whether media is present.
struct PlaybackButtons {
  bool shows_pause = false;  // "Pause" in place of "Play"
  bool play_enabled = false;
  bool stop_enabled = false;
};
PlaybackButtons playback_buttons(std::string_view state, bool content_present);

// The row of the menu panel.
void operator_menu_bar(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state,
                       const gui::ContentRect& area);

// What happens when the text box is submitted (Enter or "Go"): a stream, a search or a Street View
// lookup; the lookup and the search run on threads of their own.
void submit_menu_text(app::OverlayFrameInput& in, app::OperatorUiState& state);

// Called from any thread (the body of the lookup thread): one blocking POST to the runtime's own
// control API at 127.0.0.1:port, to /api/v1/streetview/pano with {"url": text} when the text
// starts with "http", else to /api/v1/streetview/address with {"address": text}, with the bearer
// key when one is configured. Failures are logged; nothing is returned.
void run_map_search(const std::string& text, const std::optional<std::string>& api_key, std::uint16_t port);

// ---- Video picker (video_picker.cpp) ---------------------------------------------------------------

// A result's details line: "{uploader or Unknown} • {n views or nothing} • {length or Live}".
std::string youtube_result_details(const media_pipeline::YoutubeSearchResult& result);

// One frame of the "YouTube Search Results" window's body: the heading with "Close", the spinner
// while the search runs, and the rows, each with "Play" (which stops the stream, streams the
// video's watch page and closes the window). True when the window is to close.
bool youtube_results_window_body(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state);

// ---- Hosted windows (hosted_windows.cpp) ------------------------------------------------------------

// The local dashboard link for "This PC": the first access URL containing "127.0.0.1", else the
// first containing "localhost", else the primary URL.
std::string local_dashboard_link(const std::vector<std::string>& urls, const std::string& primary_url);

// The windows shown with the menu panel (dashboard link, pairing, YouTube results).
void hosted_windows(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state,
                    const gui::ContentRect& area);
// The calibration wizard's window while a wizard runs inside the projection window.
// The native map window while the map is switched on.
void native_map_window(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state,
                       const gui::ContentRect& area);

}  // namespace ostrel::runtime

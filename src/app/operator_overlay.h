// The operator overlay as the window loop sees it: the state the loop keeps for it across frames
// (`OperatorUiState`), the snapshot the loop builds for every drawn frame (`OverlayFrameInput`)
// and the interface through which start-up installs the overlay's body. The body itself lives
// above this area; the loop only calls it, once per drawn frame, inside the GUI toolkit's frame.
// Loop thread only, all of it.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/street_view_jobs.h"
#include "gpu/gpu.h"
#include "media_pipeline/media_pipeline.h"
#include "profile/profile.h"
#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"
#include "streetview/streetview.h"
#include "tool_downloader/tool_downloader.h"
#include "util/channel.h"

namespace ostrel::app {

// A rectangle in window points: min x, min y, max x, max y.
using PointBox = std::array<float, 4>;

// ---- The native map ----------------------------------------------------------------------------

// The last composed map picture as a texture, with what it was made from.
struct MapTexture {
  gpu::Texture texture{};
  double lat = 0.0;  // degrees, the picture's centre
  double lng = 0.0;
  std::uint64_t width = 0;  // pixels
  std::uint64_t height = 0;
  std::uint32_t zoom = 0;
  streetview::MapStyle style = streetview::MapStyle::Voyager;
};

// Where the current panorama is and where the room looks, built for every frame while the map
// is shown.
struct MapMarker {
  std::string pano_id{};
  double lat = 0.0;           // degrees
  double lng = 0.0;           // degrees
  double view_heading = 0.0;  // compass degrees in [0, 360)
  bool operator==(const MapMarker&) const = default;
};

// The native map panel's state, kept across frames.
struct NativeMapState {
  std::optional<std::array<double, 2>> centre{};  // (lat, lng) degrees; longitudes are never wrapped
  std::optional<std::string> last_centred_pano_id{};
  std::optional<std::array<double, 2>> drag_centre{};  // the centre while a drag runs
  std::int32_t zoom = 17;                              // kept in 2..19
  float scroll_accumulator = 0.0f;                     // points of wheel scroll, -900..900
  streetview::MapStyle style = streetview::MapStyle::Voyager;
  std::optional<MapTexture> texture{};
  std::optional<std::string> last_request_key{};  // the picture request in flight
  // The request in flight; dropping it abandons the request.
  std::optional<streetview::NativeMapChannel::Receiver> loader_receiver{};
  std::optional<profile::ViewportRect> expanded{};  // the map covers this surface's viewport
  std::optional<PointBox> panel_rect{};             // the free map window's rectangle on screen
  std::optional<PointBox> area_rect{};              // the map area of the last drawn frame (pointer scripts)
};

// Kept across frames in the loop's window record and handed to the overlay by reference.
struct OperatorUiState {
  bool menu_visible = false;         // menu panel shown (F4); when false the pill is shown
  bool debug_panel_visible = false;  // F2
  bool nav_debug_visible = false;    // F7
  bool dashboard_link_open = false;  // "Open controls on a phone"
  bool pairing_open = false;         // "Pair Android app"
  bool map_visible = false;          // the native map window
  std::optional<std::vector<media_pipeline::YoutubeSearchResult>> youtube_results;
  bool youtube_searching = false;  // the current search still runs
  // Names the current search: every search started, cached list shown or results window closed
  // moves it on, and result batches of any other generation (a search left behind) are dropped.
  std::uint64_t youtube_search_generation = 0;
  float results_scroll_offset = 0.0f;
  float results_list_height = 0.0f;  // points: the result list's height in the last drawn frame

  // The pill and the menu panel share one position (points); y below 0: not yet placed.
  std::array<float, 2> menu_position{0.0f, -1.0f};
  bool menu_dragging = false;
  std::array<float, 2> menu_drag_anchor{0.0f, 0.0f};
  std::optional<double> pending_seek;  // seconds, while the seek bar is held

  // The menu bar's text box and search.
  std::string menu_text;
  bool address_mode = false;
  std::string last_query;  // the last YouTube search text; results are filed under its key
  media_pipeline::SearchCache search_cache;

  // Where the last drawn frame put the seek bar, the text box, the results window's "Close", the
  // "Map" button and the dashboard window's pairing button (for pointer scripts).
  std::optional<PointBox> seek_bar_rect;
  std::optional<PointBox> text_field_rect;
  std::optional<PointBox> results_close_rect;
  std::optional<PointBox> map_button_rect;
  std::optional<PointBox> pair_button_rect;  // "Pair Android app" in the dashboard link window

  NativeMapState native_map{};

  // The Street View jobs of the projection and the map (their threads share the flag and the
  // hold record; the rest of this record stays on the loop thread).
  StreetViewJobs street_view_jobs;
};

// Rebuilt by the loop for every drawn frame.
struct OverlayFrameInput {
  // -- the window
  float window_width = 0.0f;  // points
  float window_height = 0.0f;
  std::array<float, 4> safe_area_insets{};  // left, right, top, bottom (points)
  float pixels_per_point = 1.0f;
  // The renderer's device, whose context is current while the overlay draws: the overlay's own
  // images (QR codes, the loading logo) are made on it. Null where no GPU is at hand.
  gpu::Device* device = nullptr;

  // -- playback
  bool transition_active = false;       // a content transition runs
  std::string playback_state = "idle";  // "idle", "resolving", ..., "error", "stopped"
  float resolve_progress = 0.0f;        // 0..1
  std::optional<std::string> title;
  double position_secs = 0.0;
  double duration_secs = 0.0;  // 0 when unknown
  bool live = false;
  bool has_media = false;          // Play is enabled only with media
  bool video_active = false;       // a local video or stream runs (or a worker is not idle)
  bool street_view_shown = false;  // a panorama is current and no video runs: "Map" is offered

  // -- the outside tools' installation, copied for the frame (the tool strip)
  tool_downloader::ToolDownloadState tool_status;

  // -- debug values (filled while the debug panel is shown)
  float fps = 0.0f;
  float yaw_degrees = 0.0f;
  float pitch_degrees = 0.0f;
  std::string profile_name;  // "None" without a profile
  std::size_t surface_count = 0;
  float forward_direction = 0.0f;  // degrees
  // The current panorama (debug panel): none without one.
  struct DebugPano {
    std::string pano_id{};
    double lat = 0.0;  // degrees
    double lng = 0.0;
    double heading = 0.0;  // capture heading, degrees
    std::size_t link_count = 0;
  };
  std::optional<DebugPano> debug_pano{};
  DoubleTapDebug last_hold{};  // copied while the debug panel is shown
  std::string maps_site_url = std::string(config::kDefaultMapsSiteUrl);
  // A copy of the navigation trace, taken only while the navigation-debug overlay is shown.
  std::optional<streetview::StreetViewNavDebug> nav_debug{};

  // -- the native map (while it is shown)
  std::optional<MapMarker> map_marker{};
  streetview::MapTileSources map_tiles{};
  // This frame's pinch zoom factor (1: none).
  float pinch_zoom = 1.0f;

  // -- where the overlay's commands, settings and lookups go
  runtime::RuntimeCommandSender sender;
  runtime::SharedStateHandle shared;
  std::uint16_t rest_port = 0;
  std::optional<std::string> api_key;
  // How other devices reach the dashboard: with the port and the key above, the dashboard link
  // panel's addresses are made from these.
  std::string bind_address;
  std::optional<std::string> public_dashboard_url;
  std::optional<std::filesystem::path> ytdlp_path;
  std::string youtube_web_host = std::string(config::kDefaultYoutubeWebHost);  // search and watch addresses

  // -- outputs, empty at the start of each frame
  std::vector<PointBox> overlay_panel_rects;  // one per drawn panel or window, in drawing order
  std::optional<PointBox> pill_rect;
  // The overlay wants another frame after this many seconds without input (0: the next frame).
  std::optional<double> repaint_after;

  // Asks for another frame within `seconds`; the earliest request of a frame wins.
  void request_repaint(double seconds) {
    if (!repaint_after || seconds < *repaint_after) repaint_after = seconds;
  }
};

// The overlay's body, installed by start-up.
class OperatorOverlay {
 public:
  virtual ~OperatorOverlay() = default;
  // Once, right after the GUI context exists and before its first frame: fonts and style.
  virtual void setup_gui() {}
  // Once, before the GUI context and the renderer's device go (their context still current):
  // the overlay lets go of the textures it made on the device.
  virtual void release_gui() {}
  // One frame of the overlay, inside the GUI toolkit's frame.
  virtual void draw(OverlayFrameInput& input, OperatorUiState& state) = 0;
};

}  // namespace ostrel::app

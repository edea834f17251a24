// What covers the projection while the system waits: the loading screen (the room's logo over
// the surface that will show the stream, filling in with the resolve progress) and the tool
// strip along the window's bottom while yt-dlp or ffmpeg is installed. The overlay draws both
// first in every frame, the loading screen before the strip. Loop thread only, inside a GUI
// frame, except the logo's rasterisation, which runs on a thread of its own.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/operator_overlay.h"
#include "gpu/gpu.h"
#include "image/svg.h"
#include "operator/gui_kit.h"
#include "operator/mosaic_rect.h"
#include "profile/profile.h"
#include "runtime/shared_state.h"
#include "tool_downloader/tool_downloader.h"

namespace ostrel::runtime::operator_window {

// The logo's aspect ratio (view box 1640.64 x 690.07).
inline constexpr float kLogoAspect = 2.377498f;
inline constexpr std::string_view kLoadingLogoTexture = "ostrel_loading_logo_svg";

// ---- Inputs -------------------------------------------------------------------------------

// What the loading screen and the strip are drawn from, copied for the frame.
struct LoadingFrameInputs {
  std::string playback_state = "idle";  // the video worker's state name
  float resolve_progress = 0.f;         // 0..1
  std::optional<profile::ViewportRect> loading_viewport;
  std::optional<profile::RoomProfile> profile;  // the copy the viewport belongs to
  tool_downloader::ToolDownloadState tool_status;
};

// The viewport of the enabled surface whose centre lies nearest the centre of the reference
// mosaic (the first on ties); none without an enabled surface.
std::optional<profile::ViewportRect> loading_viewport(const profile::RoomProfile& profile);

// The inputs of a frame: the playback state, progress and tool status the loop took for it, and
// (call under the shared state's read lock) the loading viewport of the active profile with a
// copy of that profile, taken only while the state shows the loading screen.
// Without a shared state there is no profile: the screen covers the whole content.
LoadingFrameInputs loading_frame_inputs(const app::OverlayFrameInput& frame,
                                        const runtime::SharedState* state);

// ---- Loading screen -----------------------------------------------------------------------

// Whether the state shows the loading screen: "resolving", and "buffering" while the progress
// is short of complete. A seek buffers with its progress complete: the walls keep the picture
// they show until the target's first frame replaces it on all of them at once.
bool shows_loading_screen(std::string_view playback_state, float resolve_progress);

// The target rectangle: the loading viewport on the content rectangle, else the content.
ScreenRect loading_target_rect(const LoadingFrameInputs& inputs, const ScreenRect& content);
// The logo rectangle inside the target: 80 % of its width or 55 % of its height, whichever
// limits first, centred.
ScreenRect loading_logo_rect(const ScreenRect& target);

struct PixelSize {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool operator==(const PixelSize&) const = default;
};
// The logo's raster size: each side times the pixels per point, cut to whole pixels (saturating
// at the 32-bit range), at least 1.
PixelSize logo_pixel_size(const ScreenRect& logo, float pixels_per_point);

// The rasterised logo, kept across frames and never evicted. A new size is rasterised once, on
// a background thread; until it is ready the last texture (if any) is drawn stretched.
class LoadingLogo {
 public:
  LoadingLogo();
  ~LoadingLogo();
  LoadingLogo(const LoadingLogo&) = delete;
  LoadingLogo& operator=(const LoadingLogo&) = delete;

  // The texture to draw for `size`, taking a finished rasterisation and starting the one `size`
  // needs. A failed rasterisation is warned once and not retried for the same size.
  std::optional<gpu::Texture> texture_for(gpu::Device& device, PixelSize size);

  // The size the current texture was made for, and how many rasterisations were started.
  std::optional<PixelSize> texture_size() const { return texture_ ? std::optional(size_) : std::nullopt; }
  std::uint64_t rasterizations() const { return rasterizations_; }
  // Waits up to `timeout` for a running rasterisation to finish (tests and measurements).
  bool wait_idle(std::chrono::milliseconds timeout) const;
  // Lets go of the texture (call while its device's context is current) and of a running
  // rasterisation, which is joined.
  void release();

 private:
  struct Job;
  std::optional<gpu::Texture> texture_;
  PixelSize size_;
  std::optional<PixelSize> failed_size_;
  std::shared_ptr<Job> job_;
  std::jthread worker_;
  std::uint64_t rasterizations_ = 0;
};

// Draws the loading screen when the state asks for it and returns the repaint it needs (16 ms),
// none when it is not shown.
std::optional<std::chrono::milliseconds> draw_loading_screen(gpu::Device& device, LoadingLogo& logo,
                                                             const LoadingFrameInputs& inputs,
                                                             const ScreenRect& content,
                                                             float pixels_per_point);

// ---- Tool strip ---------------------------------------------------------------------------

// The strip's text for a status; none for Idle and Done.
std::optional<std::string> tool_strip_text(const tool_downloader::ToolDownloadState& status);

// Draws the strip along the content's bottom and returns its repaint (33 ms while downloading
// or extracting, none otherwise: a failure stays until the status changes).
std::optional<std::chrono::milliseconds> draw_tool_strip(const gui::OperatorFonts& fonts,
                                                         const tool_downloader::ToolDownloadState& status,
                                                         const ScreenRect& content);

}  // namespace ostrel::runtime::operator_window

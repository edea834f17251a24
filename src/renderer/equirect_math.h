// Pure arithmetic of the equirectangular display: where a view direction lands in a panorama,
// the content zoom around straight ahead, the blur kernels, and the fade/motion state that
// the renderer keeps between frames. No GPU calls here, so all of it is testable on its own.
#pragma once
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace ostrel::renderer {

// A direction or position in room space (x right, y up, -z straight ahead).
struct EquirectDir {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// Texture coordinate in the panorama: u wraps around the seam behind the viewer, v runs from
// straight up (0) to straight down (1).
struct EquirectUv {
  float u = 0.0f;
  float v = 0.0f;
};

inline constexpr float kEquirectPi = 3.141592653589793f;

// Straight ahead (-z) maps to u 0.5, +x to 0.75, -x to 0.25, behind to 0 or 1; up to v 0.
EquirectUv direction_to_equirect(EquirectDir d);

// Magnifies (zoom > 1) or shrinks (zoom < 1) the panorama around straight ahead by dividing
// the direction's yaw and pitch by the zoom. Returns the normalised direction; a zoom within
// 0.0001 of 1 leaves it unchanged. Zoom is raised to at least 0.0001.
EquirectDir apply_content_zoom(EquirectDir local_pos, float zoom);

// Unit vector of the direction the view looks at, for a heading and pitch in degrees (positive
// heading turns left, positive pitch looks up).
EquirectDir view_forward(float heading_deg, float pitch_deg);

// ---- Blur kernels (the shader uses the same offsets and weights) ------------------------------

struct BlurTap {
  float dx;  // offset along u, in units of the radius
  float dy;  // offset along v, in units of the radius
  float weight;
};

// 13 taps of the transition blur; weights sum to 1.
extern const std::array<BlurTap, 13> kTransitionBlurTaps;
// 6 taps of the horizontal motion blur along +u (mirrored for a negative radius); sum to 1.
extern const std::array<BlurTap, 6> kMotionBlurTaps;
// Radii at or below this take one sample.
inline constexpr float kMinBlurRadius = 0.00005f;

// ---- Image transition -------------------------------------------------------------------------

// How a new panorama replaces the one on screen.
enum class ImageTransition { Instant, FadeIn };

// "instant" or "fade-in", the word the load log line uses.
std::string_view transition_log_word(ImageTransition t);

inline constexpr float kFadeSeconds = 0.18f;
inline constexpr float kFadeBlur = 0.004f;

// Smoothstep progress of a fade after `elapsed_s` seconds: 0 at the start, 0.5 half-way,
// 1 from 0.18 s on.
float fade_mix(float elapsed_s);

// Per-frame values of the sphere pass derived from the transition state.
struct EquirectFrameValues {
  float mix = 1.0f;             // clamped texture_mix
  float bump = 0.0f;            // 4 mix (1 - mix), peaks half-way through a fade
  bool overlay_active = false;  // a fade runs and overlay bind groups exist
  float overlay_alpha = 0.0f;   // (1 - mix)^1.65
  float main_blur = 0.0f;       // blur of the incoming image while the fade runs
  float overlay_blur = 0.0f;    // blur of the outgoing image
  float overlay_shift = 0.0f;   // distance the outgoing sphere moves towards the viewer
};

// The overlay is drawn only while its alpha exceeds this.
inline constexpr float kMinOverlayAlpha = 0.002f;

// Fade and motion state that the renderer keeps between frames. Loop thread only.
struct EquirectTransitionState {
  using Clock = std::chrono::steady_clock;

  // Where the pass reads the time from: the monotonic clock unless a test or a recorder sets its
  // own, so that fades and motion blur can be checked at exact instants.
  std::function<Clock::time_point()> clock;
  Clock::time_point now() const { return clock ? clock() : Clock::now(); }

  std::optional<Clock::time_point> transition_start;
  float texture_mix = 1.0f;
  float transition_blur = 0.0f;
  float motion_blur = 0.0f;  // signed, texture-coordinate units
  std::optional<Clock::time_point> last_frame_time;
  float last_heading = 0.0f;  // degrees

  // A new image was uploaded. `had_current` tells whether an image was current before it: the
  // first image appears at once, every later one fades in over the previous.
  ImageTransition begin_image(bool had_current, Clock::time_point now);

  // Moves the fade on to `now`. Returns true on the call that ends a fade: the caller then
  // releases the previous image and rebuilds its bindings with the current one only.
  bool advance(Clock::time_point now);

  // Smooths the horizontal motion blur from the heading change since the last frame and
  // returns the new `motion_blur`. No blur below 80 degrees per second, full from 240.
  float update_motion_blur(float heading_deg, Clock::time_point now);

  // The per-frame values; `overlay_bindings_exist` tells whether the overlay can be drawn.
  EquirectFrameValues frame_values(bool overlay_bindings_exist) const;
};

// Signed heading change from `from` to `to`, in [-180, 180): 179 -> -179 is +2.
float signed_heading_delta(float from_deg, float to_deg);

}  // namespace ostrel::renderer

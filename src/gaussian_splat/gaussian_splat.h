// Gaussian splats: splat files of every supported format read into the immutable scene the
// renderer draws, the shared limits of the readers, and the back-to-front draw order of a
// scene seen from a camera position (with the worker that keeps it current as the camera moves).
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/expected.h"

namespace ostrel::gaussian_splat {

// ---- Limits shared by the readers ------------------------------------------------------------

inline constexpr std::uint64_t MAX_SPLAT_COUNT = 1'500'000;
inline constexpr std::uint64_t MAX_SPLAT_FILE_BYTES = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t MAX_BUNDLE_JSON_BYTES = 4'194'304;   // 4 MiB
inline constexpr std::uint64_t MAX_SOG_IMAGE_BYTES = 67'108'864;    // 64 MiB
inline constexpr std::uint64_t MAX_SOG_IMAGE_PIXELS = 3'000'000;

// ---- Records ---------------------------------------------------------------------------------

using Vec3 = std::array<float, 3>;

// One decoded splat, the common output of every reader. Scale components are at least 0.0001;
// the rotation is a unit quaternion (x, y, z, w).
struct GaussianSplat {
  std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w
  std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};     // red, green, blue, opacity
  Vec3 position{0.0f, 0.0f, 0.0f};                        // the file's units
  Vec3 scale{0.0001f, 0.0001f, 0.0001f};                  // linear extent per own axis
  bool operator==(const GaussianSplat&) const = default;
};

// What the renderer draws for one splat; also the per-instance vertex input of the splat shader
// (locations 0, 1, 2), so its memory form is fixed: eight packed 32-bit floats.
struct SplatInstance {
  Vec3 center{0.0f, 0.0f, 0.0f};                       // scene units, recentred and scaled
  float radius = 0.0f;                                 // 0.0025 .. 0.18 scene units
  std::array<float, 4> color{0.0f, 0.0f, 0.0f, 0.0f};  // red, green, blue, opacity; not premultiplied
  bool operator==(const SplatInstance&) const = default;
};
static_assert(sizeof(SplatInstance) == 32, "SplatInstance is the shader's 32-byte instance record");

// The loaded scene: built once, never changed, shared by reference count between its holders.
struct SplatScene {
  std::string label;   // the source path as displayed
  std::string format;  // "ply", "splat", "ksplat", ...
  std::uint64_t splat_count = 0;
  Vec3 bounds_min{0.0f, 0.0f, 0.0f};  // the file's units, before recentring
  Vec3 bounds_max{0.0f, 0.0f, 0.0f};
  std::vector<SplatInstance> instances;  // in the reader's order
};

// A reader's failure: one fixed English message, and beneath it the text of the lower error
// (file system, number format) when one is wrapped.
struct SplatError {
  std::string message;
  std::optional<std::string> cause;
  // "message: cause", or the message alone.
  std::string text() const { return cause ? message + ": " + *cause : message; }
  bool operator==(const SplatError&) const = default;
};

template <class T>
using SplatResult = expected<T, SplatError>;

// ---- Loading ---------------------------------------------------------------------------------

// Reads one splat file (the reader chosen by the extension) into a scene. Runs synchronously:
// callers run it on a worker thread. The path is used as given.
[[nodiscard]] SplatResult<std::shared_ptr<const SplatScene>> load_splat_file(
    const std::filesystem::path& path);

// The scene of a non-empty list of splats: bounds, recentring to the origin with the largest
// extent scaled to 4 units, and one instance per splat.
SplatScene build_splat_scene(std::string label, std::string format, std::span<const GaussianSplat> splats);

// The trimmed path when the typed text names something on disk whose extension is one the
// loader reads; nothing otherwise.
std::optional<std::filesystem::path> splat_extension(std::string_view text);

// ---- Draw order ------------------------------------------------------------------------------

// The instances back to front for a viewer at `camera` (scene units): descending squared
// distance, equal distances in scene order (a stable radix sort on the distances' bit
// patterns, so the order is exactly that of a stable sort by distance). Instances whose
// distance is not a number come first. The upload's order, from the origin.
std::vector<SplatInstance> order_back_to_front(std::span<const SplatInstance> instances, Vec3 camera);

// The 16-bit keys the order for a moved camera sorts by: the distance from `camera`, spread
// linearly over the scene's range of distances, farthest 0, nearest 65535 (ascending keys are
// descending distances); a distance that is not finite gets 0.
std::vector<std::uint16_t> far_first_distance_keys(std::span<const SplatInstance> instances, Vec3 camera);

// The order after the camera moved to `camera`: a stable counting sort on the 16-bit distance
// keys (one pass over all 65536 of them), so instances whose distances fall into one key keep
// the scene's order. At the origin it is exactly `order_back_to_front`, the upload's order.
std::vector<SplatInstance> order_for_camera(std::span<const SplatInstance> instances, Vec3 camera);

// Keeps a scene's draw order current while its camera moves: once the camera has rested for
// `quiet` after a move, the instances are ordered for the new position on the worker thread
// and handed to `deliver` (called on that thread) with the scene and the camera they were
// ordered for. A newer scene or move supersedes a pending one.
class SplatReorderer {
 public:
  using Deliver = std::function<void(std::shared_ptr<const SplatScene> scene, Vec3 camera,
                                     std::shared_ptr<const std::vector<SplatInstance>> ordered)>;
  explicit SplatReorderer(Deliver deliver, std::chrono::milliseconds quiet = std::chrono::milliseconds(100));
  ~SplatReorderer();
  SplatReorderer(const SplatReorderer&) = delete;
  SplatReorderer& operator=(const SplatReorderer&) = delete;

  // The scene now on screen (none when it is gone); drops a pending move.
  void set_scene(std::shared_ptr<const SplatScene> scene);
  // The camera moved to `camera` (scene units); ordering follows after the quiet time.
  void camera_moved(Vec3 camera);

 private:
  void run(std::stop_token stop);

  Deliver deliver_;
  std::chrono::milliseconds quiet_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::shared_ptr<const SplatScene> scene_;
  std::optional<Vec3> pending_camera_;
  std::chrono::steady_clock::time_point last_move_at_{};
  std::jthread worker_;  // last: stopped and joined before the state above goes
};

}  // namespace ostrel::gaussian_splat

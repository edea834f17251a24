// The CPU form of the video pass for drivers that rasterise on the CPU themselves: each wall's
// picture is remapped from the NV12 frame through a table of frame coordinates, one entry per
// wall pixel, made once per profile, view and frame layout (the sphere shader's direction
// maths, done once instead of per pixel and frame), then sampled bilinearly and converted to
// RGB by rows on a few worker threads. No GPU calls here: testable on its own.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "renderer/equirect_math.h"
#include "renderer/projection.h"

namespace ostrel::renderer {

// How the video maps onto the sphere.
struct VideoParams {
  float uv_u_offset = 0.0f;
  std::uint32_t projection_type = 0;  // 0 equirectangular, 1 equi-angular cubemap
  std::uint32_t stereo_mode = 0;      // 0 mono, 1 side by side, 2 top and bottom
  bool operator==(const VideoParams&) const = default;
};

// The frame coordinate (0..1 across, 0..1 down before the sampler's wrap) the sphere shader
// samples for a direction from the viewer, for a frame of width x height: content zoom, then
// the equirectangular or equi-angular cubemap mapping with its stereo halves.
EquirectUv video_frame_coordinate(EquirectDir direction, const VideoParams& params, float content_zoom,
                                  std::uint32_t width, std::uint32_t height);

// One wall's picture as the table sees it: the surface's view-projection, the picture's size
// in pixels (its viewport), and what the coordinates depend on besides.
struct WallView {
  Mat4 mvp{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float content_zoom = 1.0f;
  VideoParams params{};
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  bool operator==(const WallView&) const = default;
};

// A sampling position in luma texels scaled by 256, measured from the first texel's centre
// (the top-left of the bilinear footprint, as a sampler finds it): x already wrapped into
// [-128, width x 256 - 128), y clamped to [0, (height - 1) x 256].
struct TexelCoord {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const TexelCoord&) const = default;
};

// The direction from the viewer through the centre of pixel (px, py) of a picture of
// width x height seen through `mvp` (row 0 at the top); the eye is the origin.
EquirectDir wall_pixel_direction(const Mat4& mvp, std::uint32_t width, std::uint32_t height, float px,
                                 float py);

// A frame coordinate (0..1) as a table entry for a frame of width x height.
TexelCoord texel_coord(EquirectUv uv, std::uint32_t width, std::uint32_t height);

// One NV12 frame where it lies (the luma plane of width x height bytes, then the Cb/Cr pairs
// at half size), sampled in place: the sampler's wrap across and clamp down are done by the
// sampling itself. A view only: the bytes must stay alive and unchanged while it is used.
class Nv12View {
 public:
  // False, with nothing changed, unless width and height are even and non-zero and `nv12`
  // holds at least width x height x 3 / 2 bytes.
  bool assign(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height);
  void clear() { *this = {}; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool empty() const { return width_ == 0; }
  // Texel x of row y is at luma()[y * width() + x].
  const std::uint8_t* luma() const { return luma_; }
  // Pair x of row y is at chroma()[y * width() + x * 2].
  const std::uint8_t* chroma() const { return luma_ + std::size_t{width_} * height_; }

 private:
  const std::uint8_t* luma_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The byte order of a remapped picture's pixels.
enum class PixelOrder : std::uint8_t { Rgba, Bgra };

// The sphere shader's colour at each table entry: luma and chroma sampled bilinearly (with the
// sampler's wrap across and clamp down), TV-range Rec. 709 to RGB, clamped; written as four
// bytes with alpha 255 (the gamma-encoded values the shader hands its sRGB target).
void remap_pixels(const Nv12View& frame, std::span<const TexelCoord> coords, std::uint8_t* out,
                  PixelOrder order);

// A few threads that share rows of work with the calling thread. Loop thread only (one job at
// a time); the threads sleep between jobs.
class RowWorkers {
 public:
  // `extra_threads` beside the caller; 0 runs every job on the caller alone.
  explicit RowWorkers(unsigned extra_threads);
  ~RowWorkers();
  RowWorkers(const RowWorkers&) = delete;
  RowWorkers& operator=(const RowWorkers&) = delete;
  // The threads for this machine: up to 8 in all, never more than its cores.
  static unsigned default_extra_threads();

  // Calls `rows_fn(first, end)` on bands of [0, rows) until all are done, on the worker
  // threads and the caller; returns once every band has finished.
  void run(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& rows_fn);

 private:
  void take_bands();
  void worker_loop();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(std::uint32_t, std::uint32_t)>* job_ = nullptr;
  std::uint32_t rows_ = 0;
  std::uint32_t next_row_ = 0;  // under mutex_
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;  // workers still on the current job
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// One wall's coordinate table, made anew when its view changes.
struct WallTable {
  WallView view{};
  std::vector<TexelCoord> coords;  // width x height, row 0 at the top
};
// Makes `table` for `view` unless it was made for that view already; true when it was made.
bool update_wall_table(WallTable& table, const WallView& view, RowWorkers& workers);
// Remaps the frame into `out` (width x height x 4 bytes of the table's view) by rows.
void remap_wall(const Nv12View& frame, const WallTable& table, std::span<std::uint8_t> out, PixelOrder order,
                RowWorkers& workers);
// The same for several walls in one run of the workers, their rows shared out together.
struct WallRemap {
  const WallTable* table = nullptr;
  std::span<std::uint8_t> out;
};
void remap_walls(const Nv12View& frame, std::span<const WallRemap> walls, PixelOrder order,
                 RowWorkers& workers);

}  // namespace ostrel::renderer

// Panorama stitching: the tile grid of one zoom fetched by a few worker threads and pasted onto one
// canvas, the extent of the real picture inside the service's black padding, the crops, and the
// fall-back to the next coarser zoom when tiles are missing.
//
// Each worker puts its tile straight into the canvas (every tile has a cell of its own, so the
// writes never overlap): a JPEG tile that fills its cell is decoded into it in place, any other
// tile is pasted. The worker scans the cell for the content extent while it is at hand and keeps
// no pixels of it, so that a stitch needs little more memory than its canvas and the stitching
// thread only collects the outcomes, last tile first, for the bookkeeping. When the service gave
// the picture's size, the canvas is laid out at that size from the start: the tiles are clipped to
// it as they are pasted, and the size crop moves no pixels. The canvas is the memory of a
// panorama the cache let go of when the loader's spare fits (CanvasSpare), else fresh memory;
// either way every byte of it is written by the cell it belongs to, never left from before.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "platform/memory.h"
#include "streetview/streetview.h"
#include "util/log.h"

namespace ostrel::streetview {

namespace {

constexpr std::size_t kStitchWorkers = 8;
constexpr int kBlankAttempts = 4;

struct Geometry {
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::uint32_t total() const { return cols * rows; }
};

std::uint32_t default_side(std::uint32_t zoom) {
  return zoom >= 22 ? 0xFFFF'FFFFu : kTilePixels << zoom;  // 512 x 2^zoom, saturating
}

Geometry geometry_of(std::uint32_t zoom, std::optional<TileSize> size) {
  Geometry g;
  g.image_width = size ? size->width : default_side(zoom);
  g.image_height = size ? size->height : default_side(zoom == 0 ? 0 : zoom - 1);
  g.cols = static_cast<std::uint32_t>((std::uint64_t{g.image_width} + kTilePixels - 1) / kTilePixels);
  g.rows = static_cast<std::uint32_t>((std::uint64_t{g.image_height} + kTilePixels - 1) / kTilePixels);
  const auto side = [](std::uint32_t n) {
    const std::uint64_t v = std::uint64_t{n} * kTilePixels;
    return v > 0xFFFF'FFFFull ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(v);
  };
  g.canvas_width = side(g.cols);
  g.canvas_height = side(g.rows);
  return g;
}

std::string extent_text(const std::optional<TileSize>& e) {
  return e ? fmt::format("Some(({}, {}))", e->width, e->height) : std::string("None");
}

// The last row and the rightmost column (canvas pixels) of the content samples seen so far: every
// 4th column of every 4th row, content where alpha is above 240 and red, green or blue is 8 or
// more. Tiles start at multiples of 512, so a tile's own samples are the canvas's.
struct ContentSamples {
  std::optional<std::uint32_t> last_row, last_col;
  void merge(const ContentSamples& o) {
    if (o.last_row && (!last_row || *o.last_row > *last_row)) last_row = o.last_row;
    if (o.last_col && (!last_col || *o.last_col > *last_col)) last_col = o.last_col;
  }
};

// The samples of the top-left width x height of an RGBA picture of `stride` pixels a row, placed
// at (x0, y0) of the canvas. Only the last row and the rightmost column with content count, so the
// rows are searched from the bottom and the columns from the right: a tile of picture ends each
// search at its first sample, and only a dark tile is sampled whole.
ContentSamples scan_content(const std::uint8_t* rgba, std::size_t stride, std::uint32_t width,
                            std::uint32_t height, std::uint32_t x0, std::uint32_t y0) {
  ContentSamples found;
  if (width == 0 || height == 0) return found;
  const auto content = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * stride + x) * 4;
    return p[3] > 240 && (p[0] >= 8 || p[1] >= 8 || p[2] >= 8);
  };
  // The last of the sampled places 0, 4, 8, ... below `n` on one axis with a content sample
  // somewhere across the other axis (below `m`); `at(i, j)` tests place i, j of the two axes.
  const auto last_with_content = [](std::uint32_t n, std::uint32_t m,
                                    auto at) -> std::optional<std::uint32_t> {
    for (std::uint32_t i = (n - 1) / 4 * 4;; i -= 4) {
      for (std::uint32_t j = 0; j < m; j += 4)
        if (at(i, j)) return i;
      if (i == 0) return std::nullopt;
    }
  };
  const auto row =
      last_with_content(height, width, [&](std::uint32_t y, std::uint32_t x) { return content(x, y); });
  if (!row) return found;  // no content: no column either
  const auto col =
      last_with_content(width, height, [&](std::uint32_t x, std::uint32_t y) { return content(x, y); });
  found.last_row = y0 + *row;
  found.last_col = x0 + *col;
  return found;
}

// A tile task's outcome once the worker has pasted it: the pixels are on the canvas already.
struct Pasted {
  std::uint32_t x = 0, y = 0;
  ContentSamples content;
};
struct JoinFailed {
  std::string what;
};
using Collected = std::variant<Pasted, TileBlank, TileFailed, TileAborted, JoinFailed>;

// What the workers share with the stitching thread. Owned jointly, so that a cancelled stitch can
// return at once while a worker still finishes a request in flight.
struct StitchJob {
  StreetViewClient client;
  std::string pano_id;
  std::uint32_t zoom = 0;
  LoadToken token;
  Geometry geometry;
  // The canvas as laid out: the grid's size, or the service's picture size when it gave one.
  std::uint32_t width = 0, height = 0;
  image::PixelBytes canvas;
  bool fresh_canvas = true;  // new memory, not yet mapped in (not a spare canvas)
  TileSemaphore permits{8};
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> aborted{false};
  std::mutex mutex;
  std::condition_variable done_cv;
  std::vector<std::optional<Collected>> done;
  // The tile the stitching thread waits for: only its outcome wakes it, not every other one.
  std::optional<std::uint32_t> awaited;

  // The cell of tile (x, y): its top-left corner and its size, clipped to `w` x `h`.
  struct Cell {
    std::size_t x0 = 0, y0 = 0, width = 0, height = 0;
  };
  static Cell cell(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    const std::uint64_t x0 = std::uint64_t{x} * kTilePixels, y0 = std::uint64_t{y} * kTilePixels;
    if (x0 >= w || y0 >= h) return {};
    return {x0, y0, std::min<std::size_t>(kTilePixels, w - x0), std::min<std::size_t>(kTilePixels, h - y0)};
  }

  // Worker thread: the tile onto its cell, and transparent black where the tile does not reach;
  // returns the tile's content samples as the whole grid's canvas would hold them. A tile that
  // does not fit its cell (a side other than 512) is clipped, never dropped. Every byte of the
  // canvas is written once, by the worker of its cell (or, for a cell without a tile, by the
  // stitching thread), so the canvas is never cleared as a whole.
  ContentSamples paste(const RgbaImage& tile, std::uint32_t x, std::uint32_t y) {
    const Cell grid = cell(x, y, geometry.canvas_width, geometry.canvas_height);
    const ContentSamples content =
        scan_content(tile.rgba.data(), tile.width,
                     static_cast<std::uint32_t>(std::min<std::size_t>(tile.width, grid.width)),
                     static_cast<std::uint32_t>(std::min<std::size_t>(tile.height, grid.height)),
                     static_cast<std::uint32_t>(grid.x0), static_cast<std::uint32_t>(grid.y0));
    const Cell c = cell(x, y, width, height);
    const std::size_t w = std::min<std::size_t>(tile.width, c.width);
    const std::size_t h = std::min<std::size_t>(tile.height, c.height);
    for (std::size_t row = 0; row < c.height; ++row) {
      std::uint8_t* out = canvas.data() + ((c.y0 + row) * width + c.x0) * 4;
      const std::size_t copied = row < h ? w : 0;
      if (copied) std::memcpy(out, tile.rgba.data() + row * tile.width * 4, copied * 4);
      std::memset(out + copied * 4, 0, (c.width - copied) * 4);
    }
    return content;
  }
  void clear_cell(std::uint32_t x, std::uint32_t y) {
    const Cell c = cell(x, y, width, height);
    for (std::size_t row = 0; row < c.height; ++row)
      std::memset(canvas.data() + ((c.y0 + row) * width + c.x0) * 4, 0, c.width * 4);
  }

  // Part `k` of `n` of the canvas, split at huge-page boundaries: the pages worker k faults in.
  std::pair<std::uint8_t*, std::uint8_t*> canvas_part(std::size_t k, std::size_t n) {
    const auto base = reinterpret_cast<std::uintptr_t>(canvas.data());
    const std::uintptr_t per = (canvas.size() + n - 1) / n;
    const auto edge = [&](std::size_t i) {
      if (i == 0) return base;
      if (i >= n) return base + canvas.size();
      return std::max(base, (base + i * per) / platform::kHugePageBytes * platform::kHugePageBytes);
    };
    return {reinterpret_cast<std::uint8_t*>(edge(k)), reinterpret_cast<std::uint8_t*>(edge(k + 1))};
  }

  // Worker k of n. On a fresh canvas each worker first faults in its own part of it, so that the
  // kernel clears every page once, where the workers writing neighbouring cells at the same time
  // would each fault in (and clear) the same huge page. A spare canvas is mapped in already.
  void work(std::size_t k, std::size_t n) {
    const auto [from, to] = canvas_part(k, n);
    if (fresh_canvas && to > from) platform::populate_for_writing(from, static_cast<std::size_t>(to - from));
    for (;;) {
      if (aborted.load()) return;
      const std::uint32_t i = next.fetch_add(1);
      if (i >= done.size()) return;
      const std::uint32_t x = i % geometry.cols;
      const std::uint32_t y = i / geometry.cols;
      Collected outcome = JoinFailed{"the task did not run"};
      bool pasted = false;
      try {
        // A whole cell takes a JPEG tile of its size straight from the decoder.
        const Cell c = cell(x, y, width, height);
        const TileCell into{canvas.data() + (c.y0 * width + c.x0) * 4, width, kTilePixels, kTilePixels};
        const bool whole = c.width == kTilePixels && c.height == kTilePixels;
        TileOutcome t = tile_task(permits, client, pano_id, x, y, zoom, token, whole ? &into : nullptr);
        if (auto* ok = std::get_if<TileOk>(&t)) {
          const ContentSamples content =
              ok->in_cell ? scan_content(into.rgba, width, kTilePixels, kTilePixels,
                                         static_cast<std::uint32_t>(c.x0), static_cast<std::uint32_t>(c.y0))
                          : paste(ok->image, x, y);
          ok->image = {};  // its memory goes back before the next fetch
          pasted = true;
          outcome = Pasted{x, y, content};
        } else if (auto* blank = std::get_if<TileBlank>(&t)) {
          outcome = *blank;
        } else if (auto* failed = std::get_if<TileFailed>(&t)) {
          outcome = *failed;
        } else {
          outcome = std::get<TileAborted>(std::move(t));
        }
      } catch (const std::exception& e) {
        outcome = JoinFailed{e.what()};
      } catch (...) {
        outcome = JoinFailed{"unknown exception"};
      }
      if (!pasted) clear_cell(x, y);
      bool wanted = false;
      {
        std::lock_guard lock(mutex);
        done[i] = std::move(outcome);
        wanted = awaited == i;
      }
      if (wanted) done_cv.notify_one();
    }
  }

  // Stitching thread: the outcome of tile i, once its worker has it.
  Collected take(std::uint32_t i) {
    std::unique_lock lock(mutex);
    awaited = i;
    done_cv.wait(lock, [&] { return done[i].has_value(); });
    awaited.reset();
    return std::move(*done[i]);
  }

  void abort() {
    aborted.store(true);
    permits.close();
  }
};

// Keeps the top-left width x height of a canvas in place (rows move only towards the start).
void crop_in_place(RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  width = std::min(width, image.width);
  height = std::min(height, image.height);
  if (width == image.width && height == image.height) return;
  if (width != image.width) {
    for (std::uint32_t row = 1; row < height; ++row) {
      std::memmove(image.rgba.data() + static_cast<std::size_t>(row) * width * 4,
                   image.rgba.data() + static_cast<std::size_t>(row) * image.width * 4,
                   static_cast<std::size_t>(width) * 4);
    }
  }
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  image.width = width;
  image.height = height;
}

// The extent of non-black content from the samples of the whole canvas, snapped to 2:1 when it
// is within 10 % of it.
std::optional<TileSize> content_extent(const ContentSamples& found, std::uint32_t canvas_width,
                                       std::uint32_t canvas_height) {
  if (canvas_width == 0 || canvas_height == 0 || !found.last_row) return std::nullopt;
  std::uint32_t h =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(*found.last_row + 4ull, canvas_height));
  std::uint32_t w = static_cast<std::uint32_t>(std::min<std::uint64_t>(*found.last_col + 4ull, canvas_width));
  if (h < 32 || w < 64) return std::nullopt;
  const auto half = static_cast<std::uint32_t>(
      std::min<double>(std::round(static_cast<double>(w) * 0.5), static_cast<double>(canvas_height)));
  if (half > 31 && std::fabs(static_cast<double>(h) - half) / h <= 0.1) h = half;
  const auto twice = static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * h, canvas_width));
  if (twice > 63 && std::fabs(static_cast<double>(w) - twice) / w <= 0.1) w = twice;
  return TileSize{w, h};
}

// The extent left when whole trailing columns and rows of the grid came back blank, shaped to
// at most 2:1; none when nothing would be cut.
std::optional<TileSize> blank_tile_extent(const Geometry& g, std::span<const TileCoord> blank) {
  const auto is_blank = [&](std::uint32_t x, std::uint32_t y) {
    return std::binary_search(blank.begin(), blank.end(), TileCoord{x, y});
  };
  const auto column_blank = [&](std::uint32_t x) {
    for (std::uint32_t y = 0; y < g.rows; ++y)
      if (!is_blank(x, y)) return false;
    return true;
  };
  std::optional<std::uint32_t> m;
  for (std::uint32_t x = g.cols; x > 0 && column_blank(x - 1); --x) m = x - 1;
  const std::uint32_t row_cols = std::max(m.value_or(g.cols), 1u);
  const auto row_blank = [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < row_cols && x < g.cols; ++x)
      if (!is_blank(x, y)) return false;
    return true;
  };
  std::optional<std::uint32_t> i;
  for (std::uint32_t y = g.rows; y > 0 && row_blank(y - 1); --y) i = y - 1;
  const auto scaled = [](std::uint32_t n) { return std::uint64_t{n} * kTilePixels; };
  std::uint32_t width = m && *m != 0
                            ? static_cast<std::uint32_t>(std::min<std::uint64_t>(g.canvas_width, scaled(*m)))
                            : g.canvas_width;
  std::uint32_t height =
      i && *i != 0 ? static_cast<std::uint32_t>(std::min<std::uint64_t>(g.canvas_height, scaled(*i)))
                   : g.canvas_height;
  height = std::min(height, std::max(width / 2, 1u));
  width = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, 2ull * height));
  if (height < g.canvas_height || width < g.canvas_width)
    return TileSize{std::max(width, 1u), std::max(height, 1u)};
  return std::nullopt;
}

}  // namespace

std::string format_tile_coords(std::span<const TileCoord> coords) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(coords.size(), 24);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ' ';
    out += fmt::format("{},{}", coords[i].first, coords[i].second);
  }
  if (coords.size() > shown) out += fmt::format(" +{} more", coords.size() - shown);
  return out;
}

namespace {

// What the collection of one stitch's tile outcomes counted.
struct Tally {
  std::uint32_t real_tiles = 0, failed_tiles = 0;
  std::uint32_t failed_status = 0, failed_transport = 0, failed_decode = 0;
  std::vector<TileCoord> blank_tiles;  // sorted by x, then y
  ContentSamples content;
};

// Starts the workers and collects their outcomes, the last tile first; TileLoadCancelled as soon
// as the load is stale (the workers are then left to finish the request they are in, holding
// the job).
expected<Tally, StreetViewError> collect_tiles(const std::shared_ptr<StitchJob>& job) {
  const Geometry& g = job->geometry;
  std::vector<std::thread> workers;
  const std::size_t worker_count = std::min<std::size_t>(kStitchWorkers, g.total());
  for (std::size_t n = 0; n < worker_count; ++n)
    workers.emplace_back([job, n, worker_count] { job->work(n, worker_count); });
  const auto cancel = [&] {
    job->abort();
    for (auto& w : workers) w.detach();
    return unexpected(StreetViewError{TileLoadCancelled{}});
  };
  Tally tally;
  for (std::uint32_t i = g.total(); i > 0; --i) {
    if (job->token.stale()) return cancel();
    Collected outcome = job->take(i - 1);
    if (const auto* pasted = std::get_if<Pasted>(&outcome)) {
      ++tally.real_tiles;
      tally.content.merge(pasted->content);
    } else if (const auto* blank = std::get_if<TileBlank>(&outcome)) {
      log::warn(kStreetViewTarget,
                "Tile ({},{},z{}) remained blank after {} attempt(s); treating as possible Google padding",
                blank->x, blank->y, job->zoom, kBlankAttempts);
      tally.blank_tiles.emplace_back(blank->x, blank->y);
    } else if (const auto* failed = std::get_if<TileFailed>(&outcome)) {
      ++tally.failed_tiles;
      tally.failed_status += failed->kind == TileFailureKind::Status;
      tally.failed_transport += failed->kind == TileFailureKind::Transport;
      tally.failed_decode += failed->kind == TileFailureKind::Decode;
    } else if (const auto* aborted = std::get_if<TileAborted>(&outcome)) {
      if (is_cancelled(aborted->error)) return cancel();
      log::warn(kStreetViewTarget, "Tile task failed: {}", error_text(aborted->error));
      ++tally.failed_tiles;
    } else {
      log::warn(kStreetViewTarget, "Tile task join failed: {}", std::get<JoinFailed>(outcome).what);
      ++tally.failed_tiles;
    }
  }
  for (auto& w : workers) w.join();
  std::sort(tally.blank_tiles.begin(), tally.blank_tiles.end());
  return tally;
}

// The crop of the service's black padding, when the extent allows it; nullopt leaves the stitch
// to be judged as complete or incomplete.
std::optional<RgbaImage> crop_padding(RgbaImage& canvas, const std::string& pano_id, std::uint32_t zoom,
                                      const Geometry& g, const Tally& tally,
                                      const std::optional<TileSize>& chosen_extent,
                                      const std::string& coords) {
  if (!chosen_extent) {
    log::warn(kStreetViewTarget,
              "Panorama {} z{} crop skipped: could not detect non-black content extent; blank tile(s) [{}]",
              pano_id, zoom, coords);
    return std::nullopt;
  }
  const auto [w, h] = *chosen_extent;
  if (blank_tile_in_extent(tally.blank_tiles, w, h)) {
    log::warn(
        kStreetViewTarget,
        "Panorama {} z{} crop skipped: detected content extent {}×{} still intersects blank tile(s) [{}]",
        pano_id, zoom, w, h, coords);
    return std::nullopt;
  }
  if (w < g.canvas_width || h < g.canvas_height) {
    log::warn(kStreetViewTarget,
              "Panorama {} has Google black padding at zoom {} ({} blank tile(s)); cropping {}×{} -> {}×{} "
              "(aspect {:.3f})",
              pano_id, zoom, tally.blank_tiles.size(), g.canvas_width, g.canvas_height, w, h,
              static_cast<double>(w) / std::max(h, 1u));
    crop_in_place(canvas, w, h);
    log::info(kStreetViewTarget, "Panorama stitched: {}×{} ({}/{} real tiles, {} padding tile(s) cropped)", w,
              h, tally.real_tiles, g.total(), tally.blank_tiles.size());
    return std::move(canvas);
  }
  log::warn(kStreetViewTarget,
            "Panorama {} z{} crop skipped: detected content extent equals full image {}×{} despite blank "
            "tile(s) [{}]",
            pano_id, zoom, g.canvas_width, g.canvas_height, coords);
  return std::nullopt;
}

}  // namespace

expected<RgbaImage, StreetViewError> stitch_pano(const StreetViewClient& client, const std::string& pano_id,
                                                 std::uint32_t zoom, std::optional<TileSize> image_size,
                                                 const LoadToken& token, CanvasSpare* spare) {
  if (token.stale()) return unexpected(StreetViewError{TileLoadCancelled{}});
  const Geometry g = geometry_of(zoom, image_size);
  log::info(kStreetViewTarget,
            "Downloading Street View pano {} at zoom {} ({}×{} tiles, image {}×{}px, stitch canvas {}×{}px)",
            pano_id, zoom, g.cols, g.rows, g.image_width, g.image_height, g.canvas_width, g.canvas_height);
  if (g.total() == 0)
    return unexpected(StreetViewError{ErrorMessage{fmt::format(
        "Panorama {} has no tiles at zoom {} (image {}×{})", pano_id, zoom, g.image_width, g.image_height)}});
  // A size from the service that would take more memory than any real panorama is refused
  // before anything is allocated or fetched.
  if (g.canvas_width > kMaxStitchWidth || g.canvas_height > kMaxStitchHeight)
    return unexpected(StreetViewError{
        ErrorMessage{fmt::format("Panorama {} at zoom {} would need a {}×{} canvas, more than {}×{}", pano_id,
                                 zoom, g.canvas_width, g.canvas_height, kMaxStitchWidth, kMaxStitchHeight)}});

  auto job = std::make_shared<StitchJob>();
  job->client = client;
  job->pano_id = pano_id;
  job->zoom = zoom;
  job->token = token;
  job->geometry = g;
  job->done.resize(g.total());
  // With the service's size, only a complete stitch is kept, and it is kept at that size: the
  // canvas is laid out so from the start. Without one, the padding crop needs the whole grid.
  job->width = image_size ? std::min(g.image_width, g.canvas_width) : g.canvas_width;
  job->height = image_size ? std::min(g.image_height, g.canvas_height) : g.canvas_height;
  // Left unset here, fresh or spare: each cell is written whole by its worker (see
  // StitchJob::paste), so nothing of an earlier panorama can show. The workers fault the pages of
  // a fresh canvas in (see StitchJob::work), and huge pages make those faults few.
  const std::size_t canvas_bytes = static_cast<std::size_t>(job->width) * job->height * 4;
  if (auto reused = spare ? spare->take(canvas_bytes) : std::nullopt) {
    job->canvas = std::move(*reused);
    job->fresh_canvas = false;
  } else {
    job->canvas.resize(canvas_bytes);
    platform::prefer_huge_pages(job->canvas.data(), job->canvas.size());
  }

  auto collected = collect_tiles(job);
  if (!collected) return unexpected(std::move(collected.error()));
  const Tally& tally = *collected;
  RgbaImage canvas{job->width, job->height, std::move(job->canvas)};
  job.reset();

  const std::optional<TileSize> pixel_extent = content_extent(tally.content, g.canvas_width, g.canvas_height);
  const std::optional<TileSize> tile_extent = tally.real_tiles > 0 && !tally.blank_tiles.empty()
                                                  ? blank_tile_extent(g, tally.blank_tiles)
                                                  : std::nullopt;
  const std::optional<TileSize> chosen_extent = tile_extent ? tile_extent : pixel_extent;
  const std::string coords = format_tile_coords(tally.blank_tiles);
  log::info(kStreetViewTarget,
            "Street View stitch diagnostics pano={} z{} grid={}x{} full={}x{} real_tiles={} blank_tiles={} "
            "failed_tiles={} pixel_extent={} tile_extent={} chosen_extent={} blank_coords=[{}] "
            "failed_by_cause=(status {}, transport {}, decode {})",
            pano_id, zoom, g.cols, g.rows, g.canvas_width, g.canvas_height, tally.real_tiles,
            tally.blank_tiles.size(), tally.failed_tiles, extent_text(pixel_extent), extent_text(tile_extent),
            extent_text(chosen_extent), coords, tally.failed_status, tally.failed_transport,
            tally.failed_decode);

  if (tally.real_tiles == 0)
    return unexpected(StreetViewError{ErrorMessage{fmt::format(
        "All {} tiles returned 404 — pano {} is inaccessible (indoor/unavailable)", g.total(), pano_id)}});
  if (!image_size && tally.failed_tiles == 0 && !tally.blank_tiles.empty())
    if (auto cropped = crop_padding(canvas, pano_id, zoom, g, tally, chosen_extent, coords))
      return std::move(*cropped);

  if (tally.real_tiles == g.total()) {
    if (g.image_width == g.canvas_width && g.image_height == g.canvas_height) {
      log::info(kStreetViewTarget, "Panorama stitched: {}×{} ({}/{} tiles)", g.canvas_width, g.canvas_height,
                tally.real_tiles, g.total());
      return canvas;
    }
    log::info(kStreetViewTarget, "Panorama {} z{} cropping stitch canvas {}×{} to Google metadata size {}×{}",
              pano_id, zoom, g.canvas_width, g.canvas_height, g.image_width, g.image_height);
    crop_in_place(canvas, g.image_width, g.image_height);  // moves nothing: laid out at that size
    log::info(kStreetViewTarget, "Panorama stitched: {}×{} ({}/{} tiles, metadata-sized crop)", g.image_width,
              g.image_height, tally.real_tiles, g.total());
    return canvas;
  }

  if (zoom > 2) {
    log::warn(kStreetViewTarget,
              "Panorama {} incomplete at zoom {}: stitched {}/{} tiles; retrying at zoom {}", pano_id, zoom,
              tally.real_tiles, g.total(), zoom - 1);
    canvas = {};  // the coarser stitch needs its own canvas, not two at once
    return stitch_pano(client, pano_id, zoom - 1, std::nullopt, token, spare);
  }
  return unexpected(StreetViewError{ErrorMessage{
      fmt::format("Panorama {} incomplete: stitched {}/{} tiles", pano_id, tally.real_tiles, g.total())}});
}

}  // namespace ostrel::streetview

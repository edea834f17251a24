// The spare canvas of the Street View cache: the memory of a stitched panorama the cache let go
// of, kept for the next stitch.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "image/image.h"

namespace ostrel::streetview {

inline constexpr std::uint64_t kCacheBudgetBytes = 805'306'368;  // 768 MiB

// The memory of one stitched canvas that left the cache with nothing else holding it, kept for
// the next stitch of a size it fits: that stitch then writes into pages already there instead of
// fresh ones that the system clears first. Holds at most one canvas, of at most `max_bytes`; it
// only ever holds memory the cache let go of, so with it the program holds no more than the cache
// held before. Called from any thread.
class CanvasSpare {
 public:
  explicit CanvasSpare(std::uint64_t max_bytes = kCacheBudgetBytes) : max_bytes_(max_bytes) {}
  // Memory for a canvas of `bytes`, sized to it: the spare's when it holds at least that much and
  // at most an eighth more. Otherwise nothing, and a spare that does not fit is let go first, so
  // that the caller's fresh canvas never comes on top of it.
  std::optional<image::PixelBytes> take(std::size_t bytes);
  // Keeps the memory of `pixels` (all of it, not only its size) in place of any spare before;
  // memory beyond `max_bytes` is let go instead.
  void keep(image::PixelBytes pixels);
  void release();
  std::size_t held_bytes() const;  // 0 without a spare

 private:
  mutable std::mutex mutex_{};
  std::uint64_t max_bytes_ = 0;
  std::optional<image::PixelBytes> spare_{};
};
using SharedCanvasSpare = std::shared_ptr<CanvasSpare>;

}  // namespace ostrel::streetview

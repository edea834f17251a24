#include "streetview/canvas_spare.h"

#include <utility>

namespace ostrel::streetview {

std::optional<image::PixelBytes> CanvasSpare::take(std::size_t bytes) {
  std::optional<image::PixelBytes> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(spare_);
  }
  if (!held || held->capacity() < bytes || held->capacity() - bytes > bytes / 8) return std::nullopt;
  held->resize(bytes);  // within its memory: nothing moves, nothing is written
  return held;
}

void CanvasSpare::keep(image::PixelBytes pixels) {
  if (pixels.capacity() == 0 || pixels.capacity() > max_bytes_) return;
  std::optional<image::PixelBytes> before(std::move(pixels));
  std::lock_guard lock(mutex_);
  spare_.swap(before);
}  // the spare before is let go here, after the lock

void CanvasSpare::release() {
  std::optional<image::PixelBytes> before;
  std::lock_guard lock(mutex_);
  spare_.swap(before);
}

std::size_t CanvasSpare::held_bytes() const {
  std::lock_guard lock(mutex_);
  return spare_ ? spare_->capacity() : 0;
}

}  // namespace ostrel::streetview

// The back-to-front draw order of a splat scene, and the worker that re-orders it after the
// camera has moved.
#include <bit>
#include <cmath>
#include <utility>

#include "gaussian_splat/gaussian_splat.h"
#include "util/panic.h"

namespace ostrel::gaussian_splat {

namespace {

// The sort key of a squared distance: ascending keys are descending distances. A non-negative
// float's bit pattern grows with its value, so the key orders distances exactly; every NaN gets
// the smallest key.
std::uint32_t far_first_key(float d2) {
  if (std::isnan(d2)) return 0;
  return ~std::bit_cast<std::uint32_t>(d2);
}

}  // namespace

std::vector<SplatInstance> order_back_to_front(std::span<const SplatInstance> instances, Vec3 camera) {
  const std::size_t n = instances.size();
  std::vector<std::uint32_t> keys(n);
  std::vector<std::uint32_t> index(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = instances[i].center;
    const float dx = c[0] - camera[0], dy = c[1] - camera[1], dz = c[2] - camera[2];
    keys[i] = far_first_key(dx * dx + dy * dy + dz * dz);
    index[i] = static_cast<std::uint32_t>(i);
  }
  // Least-significant-digit radix sort over three digits (11, 11 and 10 bits); each pass is
  // stable, so equal keys keep the scene's order. A pass whose digit is the same for every key
  // changes nothing and is skipped.
  std::vector<std::uint32_t> keys_tmp(n);
  std::vector<std::uint32_t> index_tmp(n);
  constexpr int kShifts[] = {0, 11, 22};
  for (int shift : kShifts) {
    std::array<std::uint32_t, 2048> count{};
    for (std::size_t i = 0; i < n; ++i) ++count[(keys[i] >> shift) & 2047u];
    bool single_bucket = false;
    for (auto c : count)
      if (c == n) single_bucket = true;
    if (single_bucket) continue;
    std::uint32_t sum = 0;
    for (auto& c : count) sum += std::exchange(c, sum);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t at = count[(keys[i] >> shift) & 2047u]++;
      keys_tmp[at] = keys[i];
      index_tmp[at] = index[i];
    }
    keys.swap(keys_tmp);
    index.swap(index_tmp);
  }
  std::vector<SplatInstance> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = instances[index[i]];
  return out;
}

// ---- Re-ordering after camera moves -------------------------------------------------------------

SplatReorderer::SplatReorderer(Deliver deliver, std::chrono::milliseconds quiet)
    : deliver_(std::move(deliver)), quiet_(quiet) {
  worker_ = spawn_thread("splat-reorder", [this](std::stop_token stop) { run(stop); });
}

SplatReorderer::~SplatReorderer() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void SplatReorderer::set_scene(std::shared_ptr<const SplatScene> scene) {
  std::lock_guard lock(mutex_);
  scene_ = std::move(scene);
  pending_camera_.reset();
}

void SplatReorderer::camera_moved(Vec3 camera) {
  {
    std::lock_guard lock(mutex_);
    if (!scene_) return;
    pending_camera_ = camera;
    last_move_at_ = std::chrono::steady_clock::now();
  }
  wake_.notify_all();
}

void SplatReorderer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [&] { return pending_camera_.has_value(); })) return;
    // Wait for the camera to rest: every further move pushes the deadline on.
    const auto deadline = last_move_at_ + quiet_;
    if (std::chrono::steady_clock::now() < deadline) {
      wake_.wait_until(lock, stop, deadline, [] { return false; });
      continue;
    }
    auto scene = scene_;
    const Vec3 camera = *pending_camera_;
    pending_camera_.reset();
    lock.unlock();
    auto ordered =
        std::make_shared<const std::vector<SplatInstance>>(order_back_to_front(scene->instances, camera));
    if (!stop.stop_requested()) deliver_(std::move(scene), camera, std::move(ordered));
    lock.lock();
  }
}

}  // namespace ostrel::gaussian_splat

// The back-to-front draw order of a splat scene, and the worker that re-orders it after the
// camera has moved.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "gaussian_splat/splat_order.h"
#include "util/panic.h"

namespace ostrel::gaussian_splat {

namespace {

// Per-digit counts of a least-significant-digit radix sort: `Digits` digits of `Bits` bits.
template <unsigned Bits, std::size_t Digits>
struct DigitCounts {
  static constexpr std::uint32_t kMask = (1u << Bits) - 1u;
  std::array<std::array<std::uint32_t, std::size_t{1} << Bits>, Digits> count{};

  template <class Key>
  void add(Key key) {
    for (std::size_t d = 0; d < Digits; ++d) ++count[d][(key >> (d * Bits)) & kMask];
  }
};

// Sorts `index` (filled here) into ascending order of `keys`, equal keys in their given order
// (every pass is stable). `counts` holds the keys' digit counts, taken while the keys were
// made. A digit that is the same for every key would move nothing, and its pass is skipped.
// Keys and indices travel in separate arrays; `keys` is used up; the `_out` arrays are scratch.
template <class Key, unsigned Bits, std::size_t Digits>
void stable_radix_order(std::vector<Key>& keys, std::vector<Key>& keys_out, std::vector<std::uint32_t>& index,
                        std::vector<std::uint32_t>& index_out, DigitCounts<Bits, Digits>& counts) {
  const std::size_t n = keys.size();
  std::array<bool, Digits> active{};
  std::size_t last_active = Digits;
  for (std::size_t d = 0; d < Digits; ++d) {
    active[d] = std::ranges::none_of(counts.count[d], [&](std::uint32_t c) { return c == n; });
    if (active[d]) last_active = d;
  }
  index.resize(n);
  if (last_active == Digits) {  // every key the same: the scene's order
    for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<std::uint32_t>(i);
    return;
  }
  keys_out.resize(n);
  index_out.resize(n);
  bool identity = true;  // until the first pass, the index of position i is i
  for (std::size_t d = 0; d < Digits; ++d) {
    if (!active[d]) continue;
    auto& count = counts.count[d];
    std::uint32_t sum = 0;
    for (auto& c : count) sum += std::exchange(c, sum);
    const unsigned shift = static_cast<unsigned>(d * Bits);
    const bool keys_needed = d != last_active;
    for (std::size_t i = 0; i < n; ++i) {
      const Key k = keys[i];
      const std::uint32_t at = count[(k >> shift) & DigitCounts<Bits, Digits>::kMask]++;
      if (keys_needed) keys_out[at] = k;
      index_out[at] = identity ? static_cast<std::uint32_t>(i) : index[i];
    }
    identity = false;
    keys.swap(keys_out);
    index.swap(index_out);
  }
}

// The instances in the order `index` gives, into `out`. The reads jump through the scene;
// asking for the ones a few steps ahead early keeps several of them in flight at once.
void gather(std::span<const SplatInstance> instances, const std::vector<std::uint32_t>& index,
            std::vector<SplatInstance>& out) {
  constexpr std::size_t kAhead = 16;
  const std::size_t n = instances.size();
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&instances[index[i + kAhead]]);
    out[i] = instances[index[i]];
  }
}

float squared_distance(const SplatInstance& s, const Vec3& camera) {
  const float dx = s.center[0] - camera[0], dy = s.center[1] - camera[1], dz = s.center[2] - camera[2];
  return dx * dx + dy * dy + dz * dz;
}

// The exact key of a squared distance: ascending keys are descending distances. A non-negative
// float's bit pattern grows with its value, so the key orders distances exactly; every NaN gets
// the smallest key.
std::uint32_t far_first_key(float d2) {
  if (std::isnan(d2)) return 0;
  return ~std::bit_cast<std::uint32_t>(d2);
}

// The 16-bit far-first distance keys into `keys`; `counts`, when given, takes their digits on
// the way.
void distance_keys(std::span<const SplatInstance> instances, const Vec3& camera, std::vector<float>& distance,
                   std::vector<std::uint16_t>& keys, DigitCounts<8, 2>* counts) {
  const std::size_t n = instances.size();
  distance.resize(n);
  keys.resize(n);
  constexpr float kLargest = std::numeric_limits<float>::max();
  float lo = kLargest;
  float hi = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = std::sqrt(squared_distance(instances[i], camera));
    distance[i] = d;
    if (d < lo) lo = d;                   // never true for NaN
    if (d > hi && d <= kLargest) hi = d;  // finite distances only
  }
  const float span = hi - lo;
  const float scale = span > 0.0f ? 65535.0f / span : 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = distance[i];
    std::uint16_t key = 0;  // the farthest, and what is not a finite distance
    if (d >= lo && d <= hi)
      key = static_cast<std::uint16_t>(65535u -
                                       static_cast<std::uint32_t>(std::min((d - lo) * scale, 65535.0f)));
    keys[i] = key;
    if (counts) counts->add(key);
  }
}

}  // namespace

std::vector<SplatInstance> order_back_to_front(std::span<const SplatInstance> instances, Vec3 camera) {
  const std::size_t n = instances.size();
  std::vector<std::uint32_t> keys(n), keys_out, index, index_out;
  DigitCounts<11, 3> counts;
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = far_first_key(squared_distance(instances[i], camera));
    counts.add(keys[i]);
  }
  stable_radix_order(keys, keys_out, index, index_out, counts);
  std::vector<SplatInstance> out;
  gather(instances, index, out);
  return out;
}

std::vector<std::uint16_t> far_first_distance_keys(std::span<const SplatInstance> instances, Vec3 camera) {
  std::vector<float> distance;
  std::vector<std::uint16_t> keys;
  distance_keys(instances, camera, distance, keys, nullptr);
  return keys;
}

void order_for_camera(std::span<const SplatInstance> instances, Vec3 camera, SplatOrderBuffers& buffers,
                      std::vector<SplatInstance>& out) {
  if (camera == Vec3{0.0f, 0.0f, 0.0f}) {
    out = order_back_to_front(instances, camera);
    return;
  }
  auto& b = buffers;
  DigitCounts<8, 2> counts;
  distance_keys(instances, camera, b.distance, b.keys, &counts);
  stable_radix_order(b.keys, b.keys_out, b.index, b.index_out, counts);
  gather(instances, b.index, out);
}

std::vector<SplatInstance> order_for_camera(std::span<const SplatInstance> instances, Vec3 camera) {
  SplatOrderBuffers buffers;
  std::vector<SplatInstance> out;
  order_for_camera(instances, camera, buffers, out);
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
  {
    std::lock_guard lock(mutex_);
    scene_ = std::move(scene);
    pending_camera_.reset();
  }
  wake_.notify_all();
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
  // Worker-only working memory, kept from one re-order to the next.
  SplatOrderBuffers buffers;
  std::shared_ptr<std::vector<SplatInstance>> last_ordered;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto holding = [&] { return !scene_ && last_ordered; };
    if (!wake_.wait(lock, stop, [&] { return pending_camera_.has_value() || holding(); })) return;
    if (holding()) {  // the scene went: so does the memory kept for it
      buffers = {};
      last_ordered.reset();
      continue;
    }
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
    // The last result is written again once the loop has let go of it (uploaded or dropped).
    if (!last_ordered || last_ordered.use_count() != 1)
      last_ordered = std::make_shared<std::vector<SplatInstance>>();
    else
      std::atomic_thread_fence(std::memory_order_acquire);  // after the loop's last read of it
    order_for_camera(scene->instances, camera, buffers, *last_ordered);
    if (!stop.stop_requested()) deliver_(std::move(scene), camera, last_ordered);
    lock.lock();
  }
}

}  // namespace ostrel::gaussian_splat

// The back-to-front draw order of a splat scene, and the worker that re-orders it after the
// camera has moved.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "gaussian_splat/gaussian_splat.h"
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

// The positions of `keys` in ascending key order, equal keys in their given order (every pass
// is stable). `counts` holds the keys' digit counts, taken while the keys were made. A digit
// that is the same for every key would move nothing, and its pass is skipped. Keys and indices
// travel in separate arrays; no array is zero-filled that is written whole anyway.
template <class Key, unsigned Bits, std::size_t Digits>
std::unique_ptr<std::uint32_t[]> stable_radix_order(std::unique_ptr<Key[]> keys, std::size_t n,
                                                    DigitCounts<Bits, Digits>& counts) {
  std::array<bool, Digits> active{};
  std::size_t last_active = Digits;
  for (std::size_t d = 0; d < Digits; ++d) {
    active[d] = std::ranges::none_of(counts.count[d], [&](std::uint32_t c) { return c == n; });
    if (active[d]) last_active = d;
  }
  auto index = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  if (last_active == Digits) {  // every key the same: the scene's order
    for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<std::uint32_t>(i);
    return index;
  }
  auto keys_out = std::make_unique_for_overwrite<Key[]>(n);
  auto index_out = std::make_unique_for_overwrite<std::uint32_t[]>(n);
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
    std::swap(keys, keys_out);
    std::swap(index, index_out);
  }
  return index;
}

// The instances in the order `index` gives. The reads jump through the scene; asking for the
// ones a few steps ahead early keeps several of them in flight at once.
std::vector<SplatInstance> gather(std::span<const SplatInstance> instances, const std::uint32_t* index) {
  constexpr std::size_t kAhead = 16;
  const std::size_t n = instances.size();
  std::vector<SplatInstance> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&instances[index[i + kAhead]]);
    out.push_back(instances[index[i]]);
  }
  return out;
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

// The 16-bit far-first distance keys into `keys` (n of them); `counts`, when given, takes
// their digits on the way.
void distance_keys(std::span<const SplatInstance> instances, const Vec3& camera, std::uint16_t* keys,
                   DigitCounts<8, 2>* counts) {
  const std::size_t n = instances.size();
  auto distance = std::make_unique_for_overwrite<float[]>(n);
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
  auto keys = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  DigitCounts<11, 3> counts;
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = far_first_key(squared_distance(instances[i], camera));
    counts.add(keys[i]);
  }
  const auto index = stable_radix_order(std::move(keys), n, counts);
  return gather(instances, index.get());
}

std::vector<std::uint16_t> far_first_distance_keys(std::span<const SplatInstance> instances, Vec3 camera) {
  std::vector<std::uint16_t> keys(instances.size());
  distance_keys(instances, camera, keys.data(), nullptr);
  return keys;
}

std::vector<SplatInstance> order_for_camera(std::span<const SplatInstance> instances, Vec3 camera) {
  if (camera == Vec3{0.0f, 0.0f, 0.0f}) return order_back_to_front(instances, camera);
  const std::size_t n = instances.size();
  auto keys = std::make_unique_for_overwrite<std::uint16_t[]>(n);
  DigitCounts<8, 2> counts;
  distance_keys(instances, camera, keys.get(), &counts);
  const auto index = stable_radix_order(std::move(keys), n, counts);
  return gather(instances, index.get());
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
        std::make_shared<const std::vector<SplatInstance>>(order_for_camera(scene->instances, camera));
    if (!stop.stop_requested()) deliver_(std::move(scene), camera, std::move(ordered));
    lock.lock();
  }
}

}  // namespace ostrel::gaussian_splat

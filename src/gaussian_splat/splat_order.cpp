// The back-to-front draw order of a splat scene, and the worker that re-orders it after the
// camera has moved.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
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

// The instances in the order `index` gives, into `out` (as many as `index` holds). The reads
// jump through the scene; asking for the ones a few steps ahead early keeps several of them in
// flight at once.
void gather(std::span<const SplatInstance> instances, std::span<const std::uint32_t> index,
            SplatInstance* out) {
  constexpr std::size_t kAhead = 16;
  const std::size_t n = index.size();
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

constexpr float kLargest = std::numeric_limits<float>::max();

// The range of the distances the keys spread over: the nearest distance that is a number and
// the farthest finite one. Ranges of parts merge into the range of the whole.
struct DistanceRange {
  float lo = kLargest;
  float hi = 0.0f;
  void merge(const DistanceRange& other) {
    lo = std::min(lo, other.lo);
    hi = std::max(hi, other.hi);
  }
};

// The distances of `instances` from `camera` into `distance`, and their range.
DistanceRange distances(std::span<const SplatInstance> instances, const Vec3& camera, float* distance) {
  DistanceRange range;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const float d = std::sqrt(squared_distance(instances[i], camera));
    distance[i] = d;
    if (d < range.lo) range.lo = d;                   // never true for NaN
    if (d > range.hi && d <= kLargest) range.hi = d;  // finite distances only
  }
  return range;
}

// The 16-bit far-first key of a distance: the range spread linearly over the keys, the
// farthest 0, the nearest 65535, and what is not a finite distance 0.
struct DistanceKeys {
  float lo;
  float hi;
  float scale;
  explicit DistanceKeys(const DistanceRange& range)
      : lo(range.lo),
        hi(range.hi),
        scale(range.hi - range.lo > 0.0f ? 65535.0f / (range.hi - range.lo) : 0.0f) {}
  std::uint16_t operator()(float d) const {
    if (!(d >= lo && d <= hi)) return 0;
    return static_cast<std::uint16_t>(65535u -
                                      static_cast<std::uint32_t>(std::min((d - lo) * scale, 65535.0f)));
  }
};

constexpr std::size_t kKeyCount = std::size_t{1} << 16;

// The first position of chunk `c` of `chunks` near-equal contiguous chunks of `n` items.
std::size_t chunk_begin(std::size_t n, std::size_t chunks, std::size_t c) {
  return n / chunks * c + std::min(c, n % chunks);
}

// Work done in `Phases` phases, phase p in `chunks[p]` chunks (at least one): every chunk of a
// phase is done before any chunk of the next begins, and `between(p)` runs once, after phase p,
// on the thread that finished its last chunk. Threads take the chunks in turn: the calling
// thread with up to `threads - 1` helpers. A phase ends when its chunks are done, not when
// every thread has come by, so a helper the machine is slow to run (or cannot start) only
// leaves its share to the others.
template <std::size_t Phases, class Work, class Between>
void run_phases(unsigned threads, const std::array<std::size_t, Phases>& chunks, Work work, Between between) {
  std::array<std::atomic<std::size_t>, Phases> next{}, done{};
  std::atomic<std::uint32_t> finished{0};  // phases ended
  const auto wait_for = [&](std::size_t phases) {
    for (std::uint32_t f = finished.load(std::memory_order_acquire); f < phases;
         f = finished.load(std::memory_order_acquire))
      finished.wait(f, std::memory_order_acquire);
  };
  // Helpers leave as soon as the last phase has no chunk left for them: only the calling thread
  // waits for the work to end.
  const auto take_part = [&](bool caller) {
    for (std::size_t p = 0; p < Phases; ++p) {
      wait_for(p);
      for (std::size_t c; (c = next[p].fetch_add(1, std::memory_order_relaxed)) < chunks[p];) {
        work(p, c);
        if (done[p].fetch_add(1, std::memory_order_acq_rel) + 1 == chunks[p]) {
          between(p);
          finished.store(static_cast<std::uint32_t>(p + 1), std::memory_order_release);
          finished.notify_all();
        }
      }
    }
    if (caller) wait_for(Phases);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(threads);
  for (unsigned h = 1; h < threads; ++h) {
    try {
      helpers.push_back(spawn_thread("splat-order", [&] { take_part(false); }));
    } catch (const std::system_error&) {
      break;  // the threads there are do the work
    }
  }
  take_part(true);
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
  std::vector<SplatInstance> out(n);
  gather(instances, index, out.data());
  return out;
}

std::vector<std::uint16_t> far_first_distance_keys(std::span<const SplatInstance> instances, Vec3 camera) {
  std::vector<float> distance(instances.size());
  const DistanceKeys key_of(distances(instances, camera, distance.data()));
  std::vector<std::uint16_t> keys(distance.size());
  std::ranges::transform(distance, keys.begin(), key_of);
  return keys;
}

unsigned splat_order_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

void order_for_camera(std::span<const SplatInstance> instances, Vec3 camera, SplatOrderBuffers& buffers,
                      std::vector<SplatInstance>& out) {
  if (camera == Vec3{0.0f, 0.0f, 0.0f}) {
    out = order_back_to_front(instances, camera);
    return;
  }
  // One stable counting pass on the whole 16-bit key. Each part of the scene counts its own
  // keys; the places of a key run through the parts in order, so the parts' writes never
  // overlap and equal keys keep the scene's order however the work is split. The distances
  // and the gather, which touch every instance, go in smaller chunks that any thread takes.
  const std::size_t n = instances.size();
  const std::size_t parts = std::clamp<std::size_t>(n / kSplatOrderChunk, 1, std::max(buffers.threads, 1u));
  const std::size_t chunks = std::max<std::size_t>(n / kSplatOrderChunk, 1);
  auto& b = buffers;
  b.distance.resize(n);
  b.keys.resize(n);
  b.index.resize(n);
  b.counts.resize(parts * kKeyCount);
  out.resize(n);
  std::vector<DistanceRange> ranges(chunks);
  std::optional<DistanceKeys> key_of;

  enum Phase : std::size_t { kDistances, kKeys, kPlaces, kGather, kPhases };
  const auto work = [&](std::size_t phase, std::size_t c) {
    const std::size_t split = phase == kKeys || phase == kPlaces ? parts : chunks;
    const std::size_t begin = chunk_begin(n, split, c), end = chunk_begin(n, split, c + 1);
    switch (phase) {
      case kDistances:
        ranges[c] = distances(instances.subspan(begin, end - begin), camera, b.distance.data() + begin);
        break;
      case kKeys: {
        std::uint32_t* const count = b.counts.data() + c * kKeyCount;
        std::fill_n(count, kKeyCount, 0u);
        for (std::size_t i = begin; i < end; ++i) ++count[b.keys[i] = (*key_of)(b.distance[i])];
        break;
      }
      case kPlaces: {
        std::uint32_t* const place = b.counts.data() + c * kKeyCount;
        for (std::size_t i = begin; i < end; ++i) b.index[place[b.keys[i]]++] = static_cast<std::uint32_t>(i);
        break;
      }
      case kGather:
        gather(instances, std::span(b.index).subspan(begin, end - begin), out.data() + begin);
        break;
    }
  };
  const auto between = [&](std::size_t phase) {
    if (phase == kDistances) {
      DistanceRange all;
      for (const auto& r : ranges) all.merge(r);
      key_of.emplace(all);
    } else if (phase == kKeys) {  // counts into the first place of each part's keys
      std::uint32_t at = 0;
      for (std::size_t k = 0; k < kKeyCount; ++k)
        for (std::size_t c = 0; c < parts; ++c) at += std::exchange(b.counts[c * kKeyCount + k], at);
    }
  };
  run_phases<kPhases>(static_cast<unsigned>(parts), {chunks, parts, parts, chunks}, work, between);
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

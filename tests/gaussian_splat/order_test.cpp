// The back-to-front draw order and its re-ordering worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>

#include "gaussian_splat/gaussian_splat.h"
#include "gaussian_splat/splat_order.h"

namespace gs = ostrel::gaussian_splat;

namespace {

gs::SplatInstance at(float x, float y, float z, float tag = 0.0f) {
  return {{x, y, z}, 0.01f, {tag, 0, 0, 1}};
}

}  // namespace

TEST(SplatOrder, MatchesAStableSortByDescendingDistanceWithTies) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(-20, 20);  // few values: many equal distances
  std::vector<gs::SplatInstance> instances;
  for (int i = 0; i < 5000; ++i)
    instances.push_back(at(coord(rng) * 0.1f, coord(rng) * 0.1f, coord(rng) * 0.1f, static_cast<float>(i)));
  for (const gs::Vec3 camera : {gs::Vec3{0, 0, 0}, gs::Vec3{0.3f, -1.0f, 2.0f}}) {
    auto expected = instances;
    auto d2 = [&](const gs::SplatInstance& s) {
      const float dx = s.center[0] - camera[0], dy = s.center[1] - camera[1], dz = s.center[2] - camera[2];
      return dx * dx + dy * dy + dz * dz;
    };
    std::stable_sort(expected.begin(), expected.end(), [&](auto& a, auto& b) { return d2(a) > d2(b); });
    EXPECT_EQ(gs::order_back_to_front(instances, camera), expected);
  }
}

TEST(SplatOrder, FarFirstEqualDistancesKeepSceneOrderAndNanFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<gs::SplatInstance> instances{at(0, 0, 1, 0), at(0, 0, 5, 1), at(0, 1, 0, 2),
                                                 at(nan, 0, 0, 3)};
  const auto ordered = gs::order_back_to_front(instances, {0, 0, 0});
  std::vector<float> tags;
  for (const auto& s : ordered) tags.push_back(s.color[0]);
  EXPECT_EQ(tags, (std::vector<float>{3, 1, 0, 2}));
}

TEST(SplatOrder, MovedCameraSortsStablyByTheSixteenBitDistanceKeys) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coord(-30, 30);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<gs::SplatInstance> instances;
  for (int i = 0; i < 20000; ++i)
    instances.push_back(at(coord(rng) * 0.1f, coord(rng) * 0.1f, coord(rng) * 0.1f, static_cast<float>(i)));
  instances[123] = at(nan, 0, 0, 123);
  const gs::Vec3 camera{0.35f, -1.0f, 2.0f};

  const auto keys = gs::far_first_distance_keys(instances, camera);
  ASSERT_EQ(keys.size(), instances.size());
  EXPECT_EQ(keys[123], 0);  // not a finite distance: drawn first
  EXPECT_EQ(*std::ranges::max_element(keys), 65535);
  std::vector<std::size_t> by_key(instances.size());
  for (std::size_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  std::stable_sort(by_key.begin(), by_key.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<gs::SplatInstance> expected;
  for (auto i : by_key) expected.push_back(instances[i]);
  const auto ordered = gs::order_for_camera(instances, camera);
  ASSERT_EQ(ordered.size(), expected.size());
  // Compared by tag: the NaN instance never equals itself.
  for (std::size_t i = 0; i < ordered.size(); ++i)
    ASSERT_EQ(ordered[i].color[0], expected[i].color[0]) << "at " << i;

  // The keys only ever merge neighbours: the order is back to front up to one key's width.
  auto distance = [&](const gs::SplatInstance& s) {
    const float dx = s.center[0] - camera[0], dy = s.center[1] - camera[1], dz = s.center[2] - camera[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  float farthest = 0.0f, nearest = 1e9f;
  for (const auto& s : instances)
    if (std::isfinite(distance(s)))
      farthest = std::max(farthest, distance(s)), nearest = std::min(nearest, distance(s));
  const float width = (farthest - nearest) / 65535.0f;
  for (std::size_t i = 2; i < ordered.size(); ++i)
    ASSERT_LE(distance(ordered[i]), distance(ordered[i - 1]) + width);
}

TEST(SplatOrder, AtTheOriginTheMovedCameraOrderIsTheUploadOrder) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> coord(-20, 20);
  std::vector<gs::SplatInstance> instances;
  for (int i = 0; i < 5000; ++i)
    instances.push_back(at(coord(rng) * 0.1f, coord(rng) * 0.1f, coord(rng) * 0.1f, static_cast<float>(i)));
  EXPECT_EQ(gs::order_for_camera(instances, {0, 0, 0}), gs::order_back_to_front(instances, {0, 0, 0}));
  // One distance for all: the scene's order.
  const std::vector<gs::SplatInstance> ring{at(1, 0, 0, 0), at(0, 1, 0, 1), at(-1, 0, 0, 2)};
  EXPECT_EQ(gs::order_for_camera(ring, {0, 0, 1}), ring);
  EXPECT_TRUE(gs::order_for_camera({}, {0, 0, 1}).empty());
}

// The instances' tags, in order: instances holding NaN never equal themselves.
std::vector<float> tags_of(const std::vector<gs::SplatInstance>& instances) {
  std::vector<float> tags;
  tags.reserve(instances.size());
  for (const auto& s : instances) tags.push_back(s.color[0]);
  return tags;
}

// However the work is split, the order is the one thread's: scenes too small to split, just
// below and above the size where a second thread joins, and large ones split over more threads
// than there are cores; coarse coordinates give many equal keys, and a NaN centre and a shared
// distance sit at chunk edges.
TEST(SplatOrder, SplittingTheWorkOverThreadsKeepsTheOneThreadOrder) {
  constexpr std::size_t kSplit = 2 * gs::kSplatOrderChunk;  // the fewest instances two threads take
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const gs::Vec3 camera{0.35f, -1.0f, 2.0f};
  struct Case {
    std::size_t size;
    int coordinates;  // distinct values per axis: few give many ties
  };
  gs::SplatOrderBuffers reused;
  reused.threads = 4;
  std::vector<gs::SplatInstance> reused_out;
  for (const Case c : {Case{kSplit + 1, 30}, Case{0, 10}, Case{1, 10}, Case{kSplit - 1, 4}, Case{kSplit, 4},
                       Case{kSplit + 1, 30}, Case{5 * gs::kSplatOrderChunk + 3, 3},
                       Case{9 * gs::kSplatOrderChunk + 7, 200}}) {
    SCOPED_TRACE(c.size);
    std::mt19937 rng(static_cast<unsigned>(c.size));
    std::uniform_int_distribution<int> coord(0, c.coordinates - 1);
    std::vector<gs::SplatInstance> instances;
    instances.reserve(c.size);
    for (std::size_t i = 0; i < c.size; ++i)
      instances.push_back(at(coord(rng) * 0.5f, coord(rng) * 0.5f, coord(rng) * 0.5f, static_cast<float>(i)));
    for (const std::size_t edge : {gs::kSplatOrderChunk, kSplit, 2 * kSplit})
      if (edge < c.size)
        instances[edge] = at(nan, 0, 0, static_cast<float>(edge)), instances[edge - 1] = at(0, 0, 0, 0.5f);

    gs::SplatOrderBuffers one;
    one.threads = 1;
    std::vector<gs::SplatInstance> serial;
    gs::order_for_camera(instances, camera, one, serial);
    const auto keys = gs::far_first_distance_keys(instances, camera);
    std::vector<std::uint32_t> by_key(instances.size());
    for (std::size_t i = 0; i < by_key.size(); ++i) by_key[i] = static_cast<std::uint32_t>(i);
    std::ranges::stable_sort(by_key, [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    std::vector<float> expected;
    for (auto i : by_key) expected.push_back(instances[i].color[0]);
    ASSERT_EQ(tags_of(serial), expected);

    for (const unsigned threads : {2u, 3u, 4u, 16u}) {
      SCOPED_TRACE(threads);
      gs::SplatOrderBuffers split;
      split.threads = threads;
      std::vector<gs::SplatInstance> parallel;
      gs::order_for_camera(instances, camera, split, parallel);
      ASSERT_EQ(tags_of(parallel), expected);
    }
    // Working memory and output kept from the scenes before, larger or smaller.
    gs::order_for_camera(instances, camera, reused, reused_out);
    ASSERT_EQ(tags_of(reused_out), expected);
  }
}

TEST(SplatReorderer, OrdersOnceForTheLastMoveAfterTheCameraRests) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<gs::Vec3> delivered;
  std::shared_ptr<const std::vector<gs::SplatInstance>> last;
  gs::SplatReorderer reorderer(
      [&](std::shared_ptr<const gs::SplatScene>, gs::Vec3 camera,
          std::shared_ptr<const std::vector<gs::SplatInstance>> ordered) {
        std::lock_guard lock(m);
        delivered.push_back(camera);
        last = std::move(ordered);
        cv.notify_all();
      },
      std::chrono::milliseconds(30));
  auto scene = std::make_shared<gs::SplatScene>();
  scene->instances = {at(0, 0, -1, 0), at(0, 0, -3, 1)};
  reorderer.camera_moved({0, 0, 0});  // no scene yet: ignored
  reorderer.set_scene(scene);
  reorderer.camera_moved({0, 0, -1.5f});
  reorderer.camera_moved({0, 0, -4});  // supersedes the move before
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !delivered.empty(); }));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (gs::Vec3{0, 0, -4}));
  // From z = -4 the splat at z = -1 is the farther one.
  EXPECT_EQ((*last)[0].color[0], 0.0f);
  EXPECT_EQ((*last)[1].color[0], 1.0f);
}

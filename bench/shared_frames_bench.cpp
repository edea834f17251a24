// What publishing the offscreen frames into the shared buffers costs, at 1920 x 1080 with a
// 4096 x 2048 panorama turning every frame.
//
//   publish: frames per second of render + publish (wait for the GPU, read back into buffer A or
//            B, hand it on), against the same render with only the wait for the GPU; the ratio
//            is with / without (goal: at least 0.80).
//   copy:    the read-back of one frame (8,294,400 bytes) into a shared buffer, against memcpy of
//            the same bytes between two warm buffers; the ratio is read-back / memcpy (goal: at
//            most 2.00).
//
// Repetitions are interleaved and the medians compared, since single runs on a shared machine
// swing widely. Run: build/ci/bench/shared_frames_bench [rounds] (default 7).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dxgi_bridge/dxgi_bridge.h"
#include "renderer/renderer.h"
#include "wizard/wizard.h"

namespace {

using namespace ostrel;
using BenchClock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::uint32_t kPanoWidth = 4096, kPanoHeight = 2048;
constexpr int kFramesPerRound = 20;
constexpr int kCopiesPerRound = 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(BenchClock::time_point t0) {
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto created = renderer::Renderer::create_offscreen(wizard::three_wall_room_profile(), kWidth, kHeight);
  if (!created) {
    std::fprintf(stderr, "no offscreen renderer: %s\n", created.error().c_str());
    return 1;
  }
  renderer::Renderer& r = *created;
  std::vector<std::uint8_t> pano(std::size_t{kPanoWidth} * kPanoHeight * 4);
  for (std::uint32_t y = 0; y < kPanoHeight; ++y)
    for (std::uint32_t x = 0; x < kPanoWidth; ++x) {
      std::uint8_t* p = &pano[(std::size_t{y} * kPanoWidth + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / kPanoWidth);
      p[1] = static_cast<std::uint8_t>(y * 255 / kPanoHeight);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
      p[3] = 255;
    }
  if (auto loaded = renderer::load_equirect_image(r, kPanoWidth, kPanoHeight, pano); !loaded) {
    std::fprintf(stderr, "panorama refused: %s\n", loaded.error().c_str());
    return 1;
  }
  dxgi_bridge::SharedTextureInfo info;
  auto pair = dxgi_bridge::create_dxgi_shared_textures(kWidth, kHeight, info, r.device);
  if (!pair) return 1;

  renderer::FrameInputs inputs;
  const auto frame = [&] {
    inputs.view.yaw_degrees += 0.5f;
    renderer::render_offscreen_frame(r, inputs);
  };
  for (int i = 0; i < 5; ++i) {  // warm-up: shaders, texture residency, the fade
    frame();
    (void)dxgi_bridge::publish_frame(*pair, r.queue, *r.offscreen_target, false);
  }

  std::vector<double> with_fps, without_fps, readback_ms, memcpy_ms;
  std::vector<std::uint8_t> from(std::size_t{kWidth} * kHeight * 4, 7), to(from.size());
  for (int round = 0; round < rounds; ++round) {
    auto t0 = BenchClock::now();
    for (int i = 0; i < kFramesPerRound; ++i) {
      frame();
      r.queue.wait_idle();
    }
    without_fps.push_back(kFramesPerRound / seconds_since(t0));

    t0 = BenchClock::now();
    for (int i = 0; i < kFramesPerRound; ++i) {
      frame();
      if (!dxgi_bridge::publish_frame(*pair, r.queue, *r.offscreen_target, false)) return 1;
    }
    with_fps.push_back(kFramesPerRound / seconds_since(t0));

    r.queue.wait_idle();
    t0 = BenchClock::now();
    for (int i = 0; i < kCopiesPerRound; ++i)
      if (!r.queue.read_texture_bgra_into(*r.offscreen_target, pair->texture_a.pixels())) return 1;
    readback_ms.push_back(seconds_since(t0) * 1000.0 / kCopiesPerRound);

    t0 = BenchClock::now();
    for (int i = 0; i < kCopiesPerRound; ++i) {
      std::memcpy(to.data(), from.data(), from.size());
      from[static_cast<std::size_t>(i)] = to[from.size() - 1 - static_cast<std::size_t>(i)];  // keep it
    }
    memcpy_ms.push_back(seconds_since(t0) * 1000.0 / kCopiesPerRound);
  }

  const double with = median(with_fps), without = median(without_fps);
  const double readback = median(readback_ms), copy = median(memcpy_ms);
  std::printf("adapter: %s, %ux%u frames, %ux%u panorama, %d rounds (medians)\n",
              r.device.adapter_info().name.c_str(), kWidth, kHeight, kPanoWidth, kPanoHeight, rounds);
  std::printf("publish: %.1f fps with publishing against %.1f fps without ratio %.2f (goal >= 0.80)\n", with,
              without, with / without);
  std::printf("copy: read-back %.3f ms against memcpy of %zu bytes %.3f ms ratio %.2f (goal <= 2.00)\n",
              readback, from.size(), copy, readback / copy);
  return 0;
}

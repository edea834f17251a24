// Frames per second of the whole local video path against ffmpeg decoding alone.
//
// Makes a 3840 x 1920 H.264 clip with ffmpeg (once, in the system's temporary folder), then in
// the same run: ffmpeg decoding it to NV12 into its null sink (the decoder's own speed here),
// and the path a playback pass takes: the decoder writing raw NV12 into the enlarged pipe, the
// frame reader cutting it into frames, the bounded frame channel, and the upload of every frame
// into the video textures of an offscreen renderer (waiting for the GPU each frame). Prints
// both rates, their ratio, the pipe throughput of the whole path in GB/s, and what the pipe and
// the frame reader carry on their own when the writer is never the limit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/process.h"
#include "renderer/renderer.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "util/panic.h"
#include "video_stream/local_playback.h"
#include "video_stream/pipeline.h"
#include "wizard/wizard.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kClipW = 3840;
constexpr std::uint32_t kClipH = 1920;
constexpr int kClipFrames = 120;

struct Results {
  double null_fps = 0;
  double path_fps = 0;
  double path_gb_per_s = 0;           // the NV12 bytes the whole path carried
  double pipe_capacity_gb_per_s = 0;  // the pipe and reader alone, with a writer that never waits
};
Results g_results;

// Frames and seconds over all iterations of one benchmark: its figures are the mean rate of the
// whole run, not of its last iteration, which one busy moment of a loaded machine can skew.
struct Totals {
  double frames = 0;
  double secs = 0;
  void add(double f, double s) {
    frames += f;
    secs += s;
  }
  double per_sec() const { return secs > 0 ? frames / secs : 0; }
};

std::string ffmpeg_path() { return "ffmpeg"; }

const fs::path& clip() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / "ostrel-video-bench-3840x1920.mp4";
    if (fs::exists(p)) return p;
    auto r = platform::run_process(
        ffmpeg_path(), {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=3840x1920:r=30:d=" + std::to_string(kClipFrames / 30), "-c:v", "libx264",
                        "-preset", "veryfast", "-pix_fmt", "yuv420p", p.string()});
    if (!r || !r->success()) panic("could not make the benchmark clip with ffmpeg");
    return p;
  }();
  return path;
}

unsigned threads() { return video_stream::decoder_thread_count(std::thread::hardware_concurrency()); }

void BM_NullDecode(benchmark::State& state) {
  Totals totals;
  auto input = tool_args::MediaInput::check(clip().string());
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = platform::run_process(ffmpeg_path(), tool_args::null_decode(*input, threads()));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r || !r->success()) {
      state.SkipWithError("ffmpeg null decode failed");
      return;
    }
    state.SetIterationTime(secs);
    totals.add(kClipFrames, secs);
    g_results.null_fps = totals.per_sec();
  }
  state.counters["fps"] = g_results.null_fps;
}

// Runs `program` with its standard output cut into frames of the clip's shape, through the
// enlarged pipe, the frame reader and the bounded channel, and hands each frame to `consume`.
// The number of frames that arrived, or -1 when the program could not be started.
int run_through_reader(const std::string& program, const std::vector<std::string>& args,
                       const std::function<void(const video_stream::VideoFrame&)>& consume) {
  auto child = platform::ChildProcess::spawn_piped(program, args);
  if (!child) return -1;
  (void)child->stdout_pipe.set_capacity(video_stream::kDecoderPipeBytes);
  auto [tx, rx] = video_stream::FrameChannel::bounded(video_stream::kFrameChannelCapacity);
  const video_stream::FrameShape shape{kClipW, kClipH, 0.0f, 0, 0};
  std::thread reader([tx = std::move(tx), pipe = std::move(child->stdout_pipe), shape]() mutable {
    video_stream::read_raw_frames(std::move(tx), std::move(pipe), 0.0, 30.0f, shape);
  });
  int frames = 0;
  for (;;) {
    auto frame = rx.recv_for(std::chrono::seconds(30));
    if (!frame) break;
    consume(**frame);
    ++frames;
  }
  reader.join();
  (void)child->process.wait_for(std::chrono::seconds(30));
  return frames;
}

constexpr std::size_t kFrameBytes = std::size_t{kClipW} * kClipH * 3 / 2;

void BM_WholePath(benchmark::State& state) {
  Totals totals;
  auto created = renderer::Renderer::create_offscreen(wizard::three_wall_room_profile(), 1920, 1080);
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  renderer::Renderer& r = *created;
  auto input = tool_args::MediaInput::check(clip().string());
  for (auto _ : state) {
    tool_args::LocalDecoder decoder;
    decoder.threads = threads();
    const auto start = Clock::now();
    const int frames = run_through_reader(
        ffmpeg_path(), tool_args::local_decoder(*input, decoder), [&](const video_stream::VideoFrame& f) {
          renderer::upload_video_frame(r, f.width, f.height, f.data(), 0.0f, 0, 0);
          r.queue.wait_idle();
        });
    if (frames < 0) {
      state.SkipWithError("ffmpeg could not be started");
      return;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    totals.add(frames, secs);
    g_results.path_fps = totals.per_sec();
    g_results.path_gb_per_s = totals.per_sec() * kFrameBytes / 1e9;
    if (frames != kClipFrames) state.SkipWithError("the path lost frames");
  }
  state.counters["fps"] = g_results.path_fps;
  state.counters["pipe_GB_per_s"] = g_results.path_gb_per_s;
}

// What the pipe, the frame reader and the channel carry when the writer is never the limit:
// `dd` writing frames of zeros as fast as the pipe takes them, the frames dropped on arrival.
void BM_PipeCapacity(benchmark::State& state) {
  Totals totals;
  constexpr int kFrames = 240;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int frames = run_through_reader("dd",
                                          {"if=/dev/zero", "bs=" + std::to_string(kFrameBytes),
                                           "count=" + std::to_string(kFrames), "status=none"},
                                          [](const video_stream::VideoFrame&) {});
    if (frames < 0) {
      state.SkipWithError("dd could not be started");
      return;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    totals.add(frames, secs);
    g_results.pipe_capacity_gb_per_s = totals.per_sec() * kFrameBytes / 1e9;
    if (frames != kFrames) state.SkipWithError("the reader lost frames");
  }
  state.counters["GB_per_s"] = g_results.pipe_capacity_gb_per_s;
}

BENCHMARK(BM_NullDecode)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePath)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeCapacity)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_results.null_fps > 0 && g_results.path_fps > 0)
    std::printf(
        "null decode %.1f fps, whole path %.1f fps, ratio %.2f, pipe %.2f GB/s (capacity %.2f GB/s)\n",
        g_results.null_fps, g_results.path_fps, g_results.path_fps / g_results.null_fps,
        g_results.path_gb_per_s, g_results.pipe_capacity_gb_per_s);
  return 0;
}

// Frames per second of the whole local video path against ffmpeg decoding alone, and the time a
// seek takes to show its target against ffmpeg's own time to a first frame after "-ss".
//
// Makes a 3840 x 1920 H.264 clip with ffmpeg (once, in the system's temporary folder), then in
// the same run: ffmpeg decoding it to NV12 into its null sink (the decoder's own speed here),
// and the path a playback pass takes: the decoder writing raw NV12 into the enlarged pipe, the
// frame reader cutting it into frames, the bounded frame channel, and the upload of every frame
// into the video textures of an offscreen renderer (waiting for the GPU each frame). Prints
// both rates, their ratio, the pipe throughput of the whole path in GB/s, the rate of the
// decoder through the pipe and the frame reader with nothing uploaded, and what the pipe and the
// frame reader carry on their own when the writer is never the limit.
//
// The seek figures use a second clip, 3840 x 1920 at 30 fps with a key frame every 2 s, sound,
// and the equirectangular mark of its container (mkvpropedit), as a room's library video has:
// from the seek command sent to a playing video worker to the first presented frame at the
// target, against ffmpeg started with the same decoder arguments at the same target until its
// first frame has come through the pipe and the frame reader. Targets lie between key frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "renderer/renderer.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "util/panic.h"
#include "video_stream/local_playback.h"
#include "video_stream/local_projection.h"
#include "video_stream/pass.h"
#include "video_stream/pipeline.h"
#include "video_stream/probe.h"
#include "video_stream/video_stream.h"
#include "wizard/wizard.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kClipW = 3840;
constexpr std::uint32_t kClipH = 1920;
constexpr int kClipFrames = 120;
constexpr std::size_t kFrameBytes = std::size_t{kClipW} * kClipH * 3 / 2;

struct Results {
  double null_fps = 0;
  double path_fps = 0;
  double shader_path_fps = 0;         // the same path with the planes uploaded for the sphere shader
  double reader_only_fps = 0;         // the decoder through the pipe and the reader, nothing uploaded
  double path_gb_per_s = 0;           // the NV12 bytes the whole path carried
  double pipe_capacity_gb_per_s = 0;  // the pipe and reader alone, with a writer that never waits
  double seek_ms = 0;                 // median: seek command to the target's first presented frame
  double ffmpeg_seek_ms = 0;          // median: ffmpeg started at the target to its first frame
  double reprobed_seek_ms = 0;        // median: the same seek when the file has to be probed again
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
                       tool_args::RawPictureFormat layout,
                       const std::function<void(const video_stream::SharedFrame&)>& consume) {
  auto child = platform::ChildProcess::spawn_piped(program, args);
  if (!child) return -1;
  (void)child->stdout_pipe.set_capacity(video_stream::decoder_pipe_bytes(kFrameBytes));
  auto [tx, rx] = video_stream::FrameChannel::bounded(video_stream::kFrameChannelCapacity);
  const video_stream::FrameShape shape{kClipW, kClipH, 0.0f, 0, 0, layout};
  std::thread reader([tx = std::move(tx), pipe = std::move(child->stdout_pipe), shape]() mutable {
    video_stream::read_raw_frames(std::move(tx), std::move(pipe), 0.0, 30.0f, shape);
  });
  int frames = 0;
  for (;;) {
    auto frame = rx.recv_for(std::chrono::seconds(30));
    if (!frame) break;
    consume(*frame);
    ++frames;
  }
  reader.join();
  (void)child->process.wait_for(std::chrono::seconds(30));
  return frames;
}

// Runs `program` through the frame reader once per iteration, each frame handed to `consume`;
// after each run `fps` is the mean rate so far.
void timed_reader_runs(benchmark::State& state, const std::string& program,
                       const std::vector<std::string>& args, tool_args::RawPictureFormat layout,
                       int expected_frames,
                       const std::function<void(const video_stream::SharedFrame&)>& consume, double& fps) {
  Totals totals;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int frames = run_through_reader(program, args, layout, consume);
    if (frames < 0) {
      state.SkipWithError((program + " could not be started").c_str());
      return;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    totals.add(frames, secs);
    fps = totals.per_sec();
    if (frames != expected_frames) state.SkipWithError("frames were lost on the way");
  }
}

// The decoder a playback pass starts for the clip, with the pipe layout it chooses for it.
const tool_args::LocalDecoder& pass_decoder() {
  static const tool_args::LocalDecoder decoder = video_stream::pass_decoder_args(
      ffmpeg_path(), 0.0, std::nullopt, std::nullopt,
      video_stream::probe_stream_details(tool_args::ffprobe_path_for(ffmpeg_path()), clip().string())
          .pixel_format);
  return decoder;
}

std::vector<std::string> decoder_args() {
  auto input = tool_args::MediaInput::check(clip().string());
  if (!input) panic("the clip's path was refused");
  return tool_args::local_decoder(*input, pass_decoder());
}

// `sampling`: how the renderer takes the frames; the driver's own choice, or the planes uploaded
// as textures for the sphere shader as every driver did before the CPU remap.
void whole_path(benchmark::State& state, std::optional<renderer::VideoSampling> sampling, double& fps) {
  auto created = renderer::Renderer::create_offscreen(wizard::three_wall_room_profile(), 1920, 1080);
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  renderer::Renderer& r = *created;
  if (sampling) r.video.set_sampling(*sampling);
  timed_reader_runs(
      state, ffmpeg_path(), decoder_args(), pass_decoder().output, kClipFrames,
      [&](const video_stream::SharedFrame& frame) {
        const auto& f = *frame;
        renderer::upload_video_frame(r, f.width, f.height, f.data(), 0.0f, 0, 0, frame);
        r.queue.wait_idle();
      },
      fps);
  if (!sampling) g_results.path_gb_per_s = fps * kFrameBytes / 1e9;
  state.counters["fps"] = fps;
  if (!sampling) state.counters["pipe_GB_per_s"] = g_results.path_gb_per_s;
}

void BM_WholePath(benchmark::State& state) { whole_path(state, std::nullopt, g_results.path_fps); }
void BM_WholePathShaderPlanes(benchmark::State& state) {
  whole_path(state, renderer::VideoSampling::SphereShader, g_results.shader_path_fps);
}

// The decoder's raw output through the pipe, the frame reader and the channel, the frames
// dropped on arrival: what the whole path could reach with an upload that cost nothing.
void BM_DecoderThroughReader(benchmark::State& state) {
  timed_reader_runs(
      state, ffmpeg_path(), decoder_args(), pass_decoder().output, kClipFrames,
      [](const video_stream::SharedFrame&) {}, g_results.reader_only_fps);
  state.counters["fps"] = g_results.reader_only_fps;
}

// What the pipe, the frame reader and the channel carry when the writer is never the limit:
// `dd` writing frames of zeros as fast as the pipe takes them, the frames dropped on arrival.
void BM_PipeCapacity(benchmark::State& state) {
  constexpr int kFrames = 240;
  double fps = 0;
  timed_reader_runs(
      state, "dd",
      {"if=/dev/zero", "bs=" + std::to_string(kFrameBytes), "count=" + std::to_string(kFrames),
       "status=none"},
      tool_args::RawPictureFormat::Nv12, kFrames, [](const video_stream::SharedFrame&) {}, fps);
  g_results.pipe_capacity_gb_per_s = fps * kFrameBytes / 1e9;
  state.counters["GB_per_s"] = g_results.pipe_capacity_gb_per_s;
}

// ---- Seeks ---------------------------------------------------------------------------------------

constexpr int kSeekClipSeconds = 12;
// Between key frames (every 2 s): the decoder has to decode up to each from the one before.
constexpr double kSeekTargets[] = {7.5, 3.2, 9.6, 5.1, 1.4, 10.7};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The ffmpeg on PATH (a full path, so that the worker finds ffprobe beside it).
std::optional<fs::path> ffmpeg_full_path() {
  for (const fs::path& dir : platform::search_path_folders())
    if (fs::exists(dir / "ffmpeg") && fs::exists(dir / "ffprobe")) return dir / "ffmpeg";
  return std::nullopt;
}

std::optional<fs::path> seek_clip() {
  static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
    const fs::path p = fs::temp_directory_path() / "ostrel-video-bench-seek-3840x1920.mkv";
    if (fs::exists(p)) return p;
    const fs::path part = fs::temp_directory_path() / "ostrel-video-bench-seek-3840x1920.part.mkv";
    const std::string secs = std::to_string(kSeekClipSeconds);
    auto r = platform::run_process(
        ffmpeg_path(),
        {"-hide_banner", "-loglevel", "error",      "-y",
         "-f",           "lavfi",     "-i",         "testsrc2=s=3840x1920:r=30:d=" + secs,
         "-f",           "lavfi",     "-i",         "sine=frequency=440:sample_rate=48000:duration=" + secs,
         "-c:v",         "libx264",   "-preset",    "veryfast",
         "-g",           "60",        "-pix_fmt",   "yuv420p",
         "-c:a",         "aac",       part.string()});
    if (!r || !r->success()) panic("could not make the seek clip with ffmpeg");
    auto marked = platform::run_process(
        "mkvpropedit", {"-q", part.string(), "--edit", "track:v1", "--set", "projection-type=1"});
    if (!marked || !marked->success()) return std::nullopt;
    fs::rename(part, p);
    return p;
  }();
  return path;
}

// The last presented frame's time, none before the first.
std::optional<double> presented_pts(const video_stream::VideoWorkerHandle& worker) {
  return worker.frame_buffer.with_read(
      [](const std::vector<video_stream::SharedFrame>& b) -> std::optional<double> {
        if (b.empty()) return std::nullopt;
        return b.back()->pts_secs;
      });
}

template <class Pred>
bool wait_for(Pred&& pred, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// `reprobe`: the file's time is moved before each seek, so that the seek's pass probes the file
// again as a first play does (the probes' share of a seek).
void seek_to_frame(benchmark::State& state, bool reprobe, double& result_ms) {
  const auto ffmpeg = ffmpeg_full_path();
  const auto clip = seek_clip();
  if (!ffmpeg || !clip) {
    state.SkipWithError("ffmpeg, ffprobe and mkvpropedit are needed (Debian packages ffmpeg, mkvtoolnix)");
    return;
  }
  const fs::path temp = fs::temp_directory_path() / "ostrel-video-bench-worker";
  fs::create_directories(temp);
  video_stream::VideoWorkerHandle worker = video_stream::spawn_video_worker({"yt-dlp", *ffmpeg, temp});
  video_stream::send_video_command(worker, video_stream::VideoCommand::PlayLocal{clip->string()});
  if (!wait_for([&] { return presented_pts(worker).value_or(0) > 0.5; }, std::chrono::seconds(120))) {
    state.SkipWithError("the clip did not start playing");
    return;
  }
  std::vector<double> times;
  std::size_t i = 0;
  for (auto _ : state) {
    const double target = kSeekTargets[i++ % std::size(kSeekTargets)];
    if (reprobe) fs::last_write_time(*clip, fs::last_write_time(*clip) + std::chrono::seconds(1));
    const auto start = Clock::now();
    video_stream::send_video_command(worker, video_stream::VideoCommand::Seek{target});
    const bool shown = wait_for(
        [&] {
          const auto pts = presented_pts(worker);
          return pts && *pts >= target - 1e-6 && *pts < target + 0.5;
        },
        std::chrono::seconds(60));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!shown) {
      state.SkipWithError("the target was never shown");
      break;
    }
    state.SetIterationTime(secs);
    times.push_back(secs * 1000);
    // Played on a little, as an operator's next seek would find it.
    (void)wait_for([&] { return presented_pts(worker).value_or(0) > target + 0.3; },
                   std::chrono::seconds(30));
  }
  video_stream::send_video_command(worker, video_stream::VideoCommand::Stop{});
  result_ms = median(times);
  state.counters["median_ms"] = result_ms;
}

void BM_SeekToFrame(benchmark::State& state) { seek_to_frame(state, false, g_results.seek_ms); }
void BM_SeekToFrameReprobed(benchmark::State& state) {
  seek_to_frame(state, true, g_results.reprobed_seek_ms);
}

void BM_FfmpegSeekFirstFrame(benchmark::State& state) {
  const auto ffmpeg = ffmpeg_full_path();
  const auto clip = seek_clip();
  if (!ffmpeg || !clip) {
    state.SkipWithError("ffmpeg, ffprobe and mkvpropedit are needed (Debian packages ffmpeg, mkvtoolnix)");
    return;
  }
  auto input = tool_args::MediaInput::check(clip->string());
  const auto plan = video_stream::local_decode_plan(video_stream::VideoProjection::Equirect, kClipW, kClipH);
  const auto pixel_format =
      video_stream::probe_stream_details(tool_args::ffprobe_path_for(*ffmpeg), clip->string()).pixel_format;
  std::vector<double> times;
  std::size_t i = 0;
  for (auto _ : state) {
    const double target = kSeekTargets[i++ % std::size(kSeekTargets)];
    const auto decoder =
        video_stream::pass_decoder_args(*ffmpeg, target, plan->filter, std::nullopt, pixel_format);
    const auto args = tool_args::local_decoder(*input, decoder);
    const auto start = Clock::now();
    auto child = platform::ChildProcess::spawn_piped(ffmpeg->string(), args);
    if (!child) {
      state.SkipWithError("ffmpeg could not be started");
      return;
    }
    (void)child->stdout_pipe.set_capacity(video_stream::decoder_pipe_bytes(kFrameBytes));
    auto [tx, rx] = video_stream::FrameChannel::bounded(video_stream::kFrameChannelCapacity);
    std::thread reader([tx = std::move(tx), pipe = std::move(child->stdout_pipe), target,
                        layout = decoder.output]() mutable {
      video_stream::read_raw_frames(std::move(tx), std::move(pipe), target, 30.0f,
                                    {kClipW, kClipH, 0.0f, 0, 0, layout});
    });
    const auto first = rx.recv_for(std::chrono::seconds(60));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    child->process.terminate();
    rx = {};
    reader.join();
    (void)child->process.wait_for(std::chrono::seconds(30));
    if (!first) {
      state.SkipWithError("ffmpeg gave no frame");
      return;
    }
    state.SetIterationTime(secs);
    times.push_back(secs * 1000);
  }
  g_results.ffmpeg_seek_ms = median(times);
  state.counters["median_ms"] = g_results.ffmpeg_seek_ms;
}

BENCHMARK(BM_NullDecode)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePath)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePathShaderPlanes)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderThroughReader)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeCapacity)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegSeekFirstFrame)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeekToFrame)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeekToFrameReprobed)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The worker's sound plays into SDL's silent driver unless one is chosen.
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_results.null_fps > 0 && g_results.path_fps > 0)
    std::printf(
        "video path: whole path %.1f fps against null decode %.1f fps, pipe %.2f GB/s (capacity %.2f GB/s) "
        "ratio %.2f (goal >= 0.85)\n",
        g_results.path_fps, g_results.null_fps, g_results.path_gb_per_s, g_results.pipe_capacity_gb_per_s,
        g_results.path_fps / g_results.null_fps);
  if (g_results.null_fps > 0 && g_results.reader_only_fps > 0)
    std::printf(
        "(the decoder through the pipe and the frame reader alone, nothing uploaded: %.1f fps, ratio %.2f)\n",
        g_results.reader_only_fps, g_results.reader_only_fps / g_results.null_fps);
  if (g_results.null_fps > 0 && g_results.shader_path_fps > 0)
    std::printf("(planes uploaded for the sphere shader, as before: %.1f fps, ratio %.2f)\n",
                g_results.shader_path_fps, g_results.shader_path_fps / g_results.null_fps);
  if (g_results.seek_ms > 0 && g_results.ffmpeg_seek_ms > 0)
    std::printf(
        "video seek: first target frame %.0f ms (%.0f ms when the file is probed again) against ffmpeg's "
        "first "
        "frame after -ss %.0f ms ratio %.2f (goal <= 1.50)\n",
        g_results.seek_ms, g_results.reprobed_seek_ms, g_results.ffmpeg_seek_ms,
        g_results.seek_ms / g_results.ffmpeg_seek_ms);
  return 0;
}

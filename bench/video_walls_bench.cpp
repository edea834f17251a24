// A 360-degree clip played on the three walls of the benchmark room (3 x 1920 x 1080), offscreen,
// against ffmpeg's own v360 filter making the same three 1920 x 1080 flat views of the
// same clip, decode included.
//
// Makes a 3840 x 1920, 30 fps H.264 clip with ffmpeg once (beside this program, in the build
// folder), then runs rounds of three, interleaved so that the machine's load weighs on each
// alike: ffmpeg with v360 into its null sink; the whole playback path (the decoder writing NV12
// into the pipe, the frame reader, the frame channel, the upload and a composed frame of the
// three walls, waited for, for every frame) with the video sampling the driver gets by default;
// and the same path with the frames sampled by the sphere shader, as every driver did before
// the CPU remap. CPU time is the process's own plus that of its finished children (the
// decoder), from the kernel's accounting; the medians of the rounds are printed.
//
//   video_walls_bench [--rounds N] [--room path/to/profile.json] [--only walls|shader]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "profile/profile.h"
#include "renderer/renderer.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "util/panic.h"
#include "video_stream/local_playback.h"
#include "video_stream/pass.h"
#include "video_stream/pipeline.h"
#include "video_stream/probe.h"
#include "video_stream/video_stream.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kClipW = 3840;
constexpr std::uint32_t kClipH = 1920;
constexpr int kClipFps = 30;
constexpr int kClipFrames = 150;

// CPU seconds of this process and of its reaped children, from /proc/self/stat (clock ticks
// of 1/100 s, the kernel's fixed unit there).
struct CpuTimes {
  double self = 0;
  double children = 0;
};
CpuTimes cpu_times() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after its closing parenthesis are plain.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  if (f.size() < 15) return {};
  // utime, stime, cutime, cstime are fields 14 to 17 of the line, 11 to 14 after the name.
  const auto tick = [&](std::size_t i) { return std::stod(f[i]) / 100.0; };
  return {tick(11) + tick(12), tick(13) + tick(14)};
}

struct Figures {
  double fps = 0;
  double cpu_ms_per_frame = 0;
};

unsigned decoder_threads() { return video_stream::decoder_thread_count(std::thread::hardware_concurrency()); }

fs::path make_clip(const fs::path& folder) {
  const fs::path p = folder / "video-walls-bench-3840x1920-30.mp4";
  if (fs::exists(p)) return p;
  const fs::path part = folder / "video-walls-bench-3840x1920-30.part.mp4";
  // A test picture turned into a panorama by v360, so that the walls see detail everywhere.
  auto r = platform::run_process(
      "ffmpeg",
      {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=s=1920x1080:r=" + std::to_string(kClipFps) + ":d=" + std::to_string(kClipFrames / kClipFps),
       "-vf", "v360=flat:e:ih_fov=120:iv_fov=70:w=3840:h=1920", "-c:v", "libx264", "-preset", "veryfast",
       "-pix_fmt", "yuv420p", "-f", "mp4", part.string()});
  if (!r || !r->success()) panic("could not make the benchmark clip with ffmpeg");
  fs::rename(part, p);
  return p;
}

// ffmpeg's v360 making the three wall views (left, front, right: 90 by 62 degrees each, as
// the room's walls are seen from its centre) into its null sink.
Figures run_v360(const fs::path& clip, unsigned threads) {
  const std::string view = "v360=e:flat:h_fov=90:v_fov=61.93:w=1920:h=1080:interp=linear";
  const std::string graph =
      "[0:v]split=3[a][b][c];[a]" + view + ":yaw=-90[l];[b]" + view + "[f];[c]" + view + ":yaw=90[r]";
  const std::string n = std::to_string(threads);
  const auto before = cpu_times();
  const auto start = Clock::now();
  auto r = platform::run_process("ffmpeg", {"-hide_banner",
                                            "-loglevel",
                                            "error",
                                            "-threads",
                                            n,
                                            "-i",
                                            clip.string(),
                                            "-filter_threads",
                                            n,
                                            "-filter_complex",
                                            graph,
                                            "-map",
                                            "[l]",
                                            "-f",
                                            "null",
                                            "-",
                                            "-map",
                                            "[f]",
                                            "-f",
                                            "null",
                                            "-",
                                            "-map",
                                            "[r]",
                                            "-f",
                                            "null",
                                            "-"});
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r || !r->success()) panic("ffmpeg v360 failed");
  const auto after = cpu_times();
  return {kClipFrames / secs, 1000.0 * (after.children - before.children) / kClipFrames};
}

// The playback path onto the walls: every decoded frame uploaded and drawn on the three walls.
Figures run_walls(renderer::Renderer& r, const fs::path& clip, unsigned threads) {
  auto input = tool_args::MediaInput::check(clip.string());
  if (!input) panic("the clip's path was refused");
  // The decoder a playback pass starts for the clip, with the pipe layout it chooses for it.
  tool_args::LocalDecoder decoder = video_stream::pass_decoder_args(
      "ffmpeg", 0.0, std::nullopt, std::nullopt,
      video_stream::probe_stream_details(tool_args::ffprobe_path_for("ffmpeg"), clip.string()).pixel_format);
  decoder.threads = threads;
  const auto before = cpu_times();
  const auto start = Clock::now();
  auto child = platform::ChildProcess::spawn_piped("ffmpeg", tool_args::local_decoder(*input, decoder));
  if (!child) panic("ffmpeg could not be started");
  const video_stream::FrameShape shape{kClipW, kClipH, 0.0f, 0, 0, decoder.output};
  (void)child->stdout_pipe.set_capacity(video_stream::decoder_pipe_bytes(shape.frame_bytes()));
  auto [tx, rx] = video_stream::FrameChannel::bounded(video_stream::kFrameChannelCapacity);
  std::thread reader([tx = std::move(tx), pipe = std::move(child->stdout_pipe), shape]() mutable {
    video_stream::read_raw_frames(std::move(tx), std::move(pipe), 0.0, static_cast<float>(kClipFps), shape);
  });
  int frames = 0;
  renderer::FrameInputs inputs;
  for (;;) {
    auto frame = rx.recv_for(std::chrono::seconds(60));
    if (!frame) break;
    const auto& f = **frame;
    const auto shown_before = r.video.frame_counter();
    renderer::upload_video_frame(r, f.width, f.height, f.data(), f.uv_u_offset, f.projection_type,
                                 f.stereo_mode, *frame);
    renderer::render_offscreen_frame(r, inputs);
    r.queue.wait_idle();
    if (r.video.frame_counter() != shown_before) ++frames;
  }
  reader.join();
  (void)child->process.wait_for(std::chrono::seconds(30));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = cpu_times();
  if (frames != kClipFrames) std::fprintf(stderr, "the path showed %d of %d frames\n", frames, kClipFrames);
  const double cpu = (after.self - before.self) + (after.children - before.children);
  return {frames / secs, 1000.0 * cpu / std::max(frames, 1)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string only;  // "walls" or "shader": that path alone, as a profiler wants it
  // The room of the benchmarks' data folder, found from the program's folder upwards.
  fs::path room;
  for (fs::path dir = fs::absolute(argv[0]).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "bench" / "data" / "three_wall_room.json")) {
      room = dir / "bench" / "data" / "three_wall_room.json";
      break;
    }
    if (dir == dir.parent_path()) break;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (name == "--room") room = argv[i + 1];
    if (name == "--only") only = argv[i + 1];
  }
  auto profile = profile::load_room_profile(room);
  if (!profile) {
    std::fprintf(stderr, "could not load the room %s: %s\n", room.c_str(), profile.error().c_str());
    return 1;
  }
  const std::uint32_t width = profile->reference_mosaic_width, height = profile->reference_mosaic_height;
  auto created = renderer::Renderer::create_offscreen(*profile, width, height);
  if (!created) {
    std::fprintf(stderr, "no offscreen renderer: %s\n", created.error().c_str());
    return 1;
  }
  renderer::Renderer& r = *created;
  const renderer::VideoSampling chosen = r.video.sampling();
  const fs::path clip = make_clip(fs::absolute(argv[0]).parent_path());
  const unsigned threads = decoder_threads();

  std::vector<double> v360_ms, v360_fps, new_ms, new_fps, old_ms, old_fps;
  for (int round = 0; round < rounds; ++round) {
    if (only == "walls" || only == "shader") {
      r.video.set_sampling(only == "walls" ? chosen : renderer::VideoSampling::SphereShader);
      const Figures n = run_walls(r, clip, threads);
      std::fprintf(stderr, "round %d: walls %.1f ms (%.1f fps)\n", round + 1, n.cpu_ms_per_frame, n.fps);
      continue;
    }
    const Figures v = run_v360(clip, threads);
    v360_ms.push_back(v.cpu_ms_per_frame);
    v360_fps.push_back(v.fps);
    r.video.set_sampling(chosen);
    const Figures n = run_walls(r, clip, threads);
    new_ms.push_back(n.cpu_ms_per_frame);
    new_fps.push_back(n.fps);
    r.video.set_sampling(renderer::VideoSampling::SphereShader);
    const Figures o = run_walls(r, clip, threads);
    old_ms.push_back(o.cpu_ms_per_frame);
    old_fps.push_back(o.fps);
    std::fprintf(
        stderr,
        "round %d: v360 %.1f ms (%.1f fps); walls %.1f ms (%.1f fps); sphere shader %.1f ms (%.1f fps)\n",
        round + 1, v.cpu_ms_per_frame, v.fps, n.cpu_ms_per_frame, n.fps, o.cpu_ms_per_frame, o.fps);
  }
  if (!only.empty()) return 0;
  const double v360 = median(v360_ms);
  std::printf("video walls: %.1f of %d, %.1f ms per frame against v360 %.1f ms: ratio %.2f (goal <= 2.00)\n",
              median(new_fps), kClipFps, median(new_ms), v360, median(new_ms) / v360);
  std::printf(
      "(frames on the walls by the %s; by the %s as before: %.1f of %d, %.1f ms per frame, ratio %.2f)\n",
      std::string(renderer::video_sampling_name(chosen)).c_str(),
      std::string(renderer::video_sampling_name(renderer::VideoSampling::SphereShader)).c_str(),
      median(old_fps), kClipFps, median(old_ms), median(old_ms) / v360);
  return 0;
}

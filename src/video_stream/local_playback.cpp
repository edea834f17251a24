// Sections: pass start (status, probes, projection, decoder); the pass loop and its commands;
// the end of the pass.
#include "video_stream/local_playback.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/diagnostics.h"
#include "platform/process.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/utf8.h"
#include "video_stream/hwaccel.h"
#include "video_stream/local_projection.h"
#include "video_stream/pipeline.h"
#include "video_stream/probe.h"
#include "video_stream/tool_args.h"
#include "video_stream/tools.h"

namespace ostrel::video_stream {

namespace {

constexpr std::string_view kTarget = "ostrel_runtime::video_stream";
constexpr auto kForever = std::chrono::hours(24);

std::optional<double> probe_duration(const std::filesystem::path& ffprobe, const MediaInput& input) {
  platform::ProcessOptions options;
  options.timeout = tool_args::kFfprobeTimeLimit;
  auto result = platform::run_process(ffprobe.string(), tool_args::duration_probe(input), options);
  if (!result) return std::nullopt;
  const std::string text = util::lossy_utf8(result->stdout_text);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  double value = 0.0;
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

enum class Outcome { Running, Stopped, Ended, Redirect };

// The pass's own state besides the pipeline.
struct Pass {
  const WorkerSetup& setup;
  const std::string& path;
  const WorkerCells& cells;
  VideoCommandChannel::Receiver& commands;
  DecoderPipeline pipeline;
  Outcome outcome = Outcome::Running;
  std::optional<PlaybackRedirect> redirect;

  void end_with(PlaybackRedirect r) {
    outcome = Outcome::Redirect;
    redirect = std::move(r);
  }

  void set_volume(float v) {
    const float volume = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    if (pipeline.audio) pipeline.audio->set_volume(volume);
    cells.status.write([&](VideoStatus& s) { s.volume = volume; });
  }
  void set_rate(float speed) {
    set_playback_rate(speed, pipeline.rate, pipeline.clock, cells.playback_clock, pipeline.audio.get(),
                      cells.status);
  }

  // The paused wait: no intake, so the reader stalls on the full channel and the decoder behind
  // it. Returns when the pass goes on or ends.
  void paused_wait() {
    for (;;) {
      auto cmd = commands.recv_for(kForever);
      if (!cmd) {
        if (commands.closed()) {
          outcome = Outcome::Ended;
          return;
        }
        continue;
      }
      if (cmd->get_if<VideoCommand::Resume>()) {
        set_stream_state(cells.status, StreamState::Playing);
        pipeline.clock.reset();  // the next shown frame anchors it again
        if (pipeline.audio) pipeline.audio->play();
        return;
      }
      if (cmd->get_if<VideoCommand::Pause>() || cmd->get_if<VideoCommand::Preload>()) continue;
      if (auto* v = cmd->get_if<VideoCommand::SetVolume>()) {
        set_volume(v->volume);
        continue;
      }
      if (auto* r = cmd->get_if<VideoCommand::SetRate>()) {
        set_rate(r->speed);
        continue;
      }
      if (cmd->get_if<VideoCommand::Seek>()) {
        if (auto target = take_pending_seek(cells.pending_seek)) {
          end_with({path, *target, true});
          return;
        }
        continue;
      }
      handle_switch(*cmd);  // Stop, Stream, PlayLocal
      return;
    }
  }

  // Commands that end the pass the same way whether playing or paused.
  void handle_switch(const VideoCommand& cmd) {
    if (cmd.get_if<VideoCommand::Stop>()) {
      outcome = Outcome::Stopped;
    } else if (auto* s = cmd.get_if<VideoCommand::Stream>()) {
      end_with({s->url, 0.0, false});
    } else if (auto* p = cmd.get_if<VideoCommand::PlayLocal>()) {
      end_with({p->path, 0.0, true});
    }
  }

  // One command taken while buffering or playing. False when it was a seek signal whose target
  // was already taken, so that the next command is taken at once.
  bool handle(const VideoCommand& cmd) {
    if (cmd.get_if<VideoCommand::Pause>()) {
      set_stream_state(cells.status, StreamState::Paused);
      cells.playback_clock.with([](std::optional<PlaybackClock>& c) { c.reset(); });
      if (pipeline.audio) pipeline.audio->pause();
      paused_wait();
    } else if (cmd.get_if<VideoCommand::Resume>()) {
    } else if (auto* v = cmd.get_if<VideoCommand::SetVolume>()) {
      set_volume(v->volume);
    } else if (auto* r = cmd.get_if<VideoCommand::SetRate>()) {
      set_rate(r->speed);
    } else if (auto* pre = cmd.get_if<VideoCommand::Preload>()) {
      log::warn(kTarget, "Video preloading is not available in this build; {} was not preloaded", pre->url);
    } else if (cmd.get_if<VideoCommand::Seek>()) {
      const auto target = take_pending_seek(cells.pending_seek);
      if (!target) return false;
      diagnostics::record_diagnostic_event("video.seek", "local_pass_seek_received",
                                           {{"path", path}, {"target_seconds", finite_or_null(*target)}});
      end_with({path, *target, true});
    } else {
      handle_switch(cmd);
    }
    return true;
  }
};

}  // namespace

unsigned decoder_thread_count(unsigned n) {
  if (n == 0) return 2;
  if (n <= 2) return 1;
  return std::min(n - 2, 4u);
}

std::string local_file_title(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return util::lossy_utf8(name == "." ? "" : name);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return util::lossy_utf8(name);
  return util::lossy_utf8(name.substr(0, dot));
}

std::optional<PlaybackRedirect> play_local_video(const WorkerSetup& setup, const std::string& path,
                                                 double start_offset_secs,
                                                 VideoCommandChannel::Receiver& commands,
                                                 const WorkerCells& cells) {
  const double offset = std::isfinite(start_offset_secs) ? std::max(start_offset_secs, 0.0) : 0.0;

  // ---- 1-2. Continuation and status.
  const bool continuation = cells.status.read([&](const VideoStatus& s) {
    return offset > 0.0 && (s.state == StreamState::Playing || s.state == StreamState::Paused) &&
           s.width != 0 && s.height != 0;
  });
  cells.status.write([&](VideoStatus& s) {
    s.error.reset();
    s.audio_available = false;
    s.local_file_path = path;
    if (continuation) {
      s.position_secs = offset;
      s.resolve_progress = 1.0f;
      return;
    }
    s.state = StreamState::Resolving;
    s.webpage_url = s.temp_source_url ? *s.temp_source_url : path;
    s.position_secs = 0.0;
    s.width = 0;
    s.height = 0;
    s.fps = 0.0f;
    s.duration_secs.reset();
    s.title = local_file_title(path);
    s.is_live = false;
    s.is_360 = true;
  });

  auto input = MediaInput::check(path);
  if (!input) {
    set_video_error(cells.status, input.error());
    return std::nullopt;
  }

  // ---- 3-9. Probes, projection and filter.
  const std::filesystem::path ffprobe = ffprobe_path_for(setup.ffmpeg);
  StreamGeometry geometry;
  if (auto probed = probe_stream_geometry(ffprobe, path))
    geometry = *probed;
  else
    log::warn(kTarget, "ffprobe failed ({})", probed.error());
  const float cap = std::min(geometry.fps, 30.0f);
  const bool capped = geometry.fps > cap + 0.01f;
  if (capped)
    log::info(kTarget,
              "Capping decoded local output from {:.2f}fps to {:.2f}fps to reduce raw frame bandwidth",
              geometry.fps, cap);
  const ProjectionSideData side = probe_projection_side_data(ffprobe, path);

  LocalProjectionInputs choice;
  choice.ffmpeg = setup.ffmpeg;
  choice.path = path;
  choice.width = geometry.width;
  choice.height = geometry.height;
  choice.side_data = side.projection;
  choice.stereo3d = side.stereo;
  cells.status.read([&](const VideoStatus& s) {
    if (s.temp_file_path && *s.temp_file_path == path) {
      choice.format_note = s.preload_format_note;
      choice.format_id = s.preload_format_id;
      choice.stereo_layout = s.preload_stereo_layout;
      choice.projection_hint = s.preload_projection_hint;
    }
  });
  const VideoProjection projection = choose_local_projection(choice);
  const auto plan = local_decode_plan(projection, geometry.width, geometry.height);
  if (!plan) {
    set_video_error(cells.status,
                    "MISSING_SPHERICAL_METADATA: local video is not recognized as 360/spherical");
    return std::nullopt;
  }

  // ---- 10-11. Duration and the decoded geometry.
  const auto duration = probe_duration(ffprobe, *input);
  cells.status.write([&](VideoStatus& s) {
    s.is_360 = true;
    s.width = plan->width;
    s.height = plan->height;
    s.fps = cap;
    if (duration) s.duration_secs = *duration;
    if (continuation) s.resolve_progress = 1.0f;
    s.state = StreamState::Buffering;
  });

  // ---- 12-13. The decoder.
  tool_args::LocalDecoder decoder;
  decoder.hwaccel = hwaccel_args(setup.ffmpeg);
  decoder.threads = decoder_thread_count(std::thread::hardware_concurrency());
  decoder.start_offset_secs = offset;
  decoder.filter = plan->filter;
  if (capped) decoder.output_fps = cap;
  auto spawned =
      platform::ChildProcess::spawn_piped(setup.ffmpeg.string(), tool_args::local_decoder(*input, decoder));
  if (!spawned) {
    set_video_error(cells.status, fmt::format("ffmpeg failed to launch: {}", spawned.error()));
    return std::nullopt;
  }

  Pass pass{setup, path, cells, commands, {}, Outcome::Running, std::nullopt};
  DecoderPipeline& pipeline = pass.pipeline;
  pipeline.decoder = std::move(spawned->process);
  pipeline.fps = cap;
  pipeline.resume = continuation;

  // ---- 14-17. Error output, sound, speed, volume and the frame reader.
  spawn_thread("video-stderr", [capture = pipeline.stderr_capture,
                                pipe = std::move(spawned->stderr_pipe)]() mutable {
    drain_child_stderr(std::move(capture), std::move(pipe));
  }).detach();
  pipeline.audio = run_audio_pipeline(setup.ffmpeg, path, offset, cells.playback_clock);
  if (pipeline.audio) cells.status.write([](VideoStatus& s) { s.audio_available = true; });
  const auto [rate, volume] = cells.status.read([](const VideoStatus& s) {
    return std::pair{
        std::isnan(s.playback_rate) ? 1.0 : std::clamp(static_cast<double>(s.playback_rate), 0.25, 4.0),
        s.volume};
  });
  pipeline.rate = rate;
  if (pipeline.audio) {
    pipeline.audio->set_speed(rate);
    pipeline.audio->set_volume(volume);
  }
  auto [frame_tx, frame_rx] = FrameChannel::bounded(kFrameChannelCapacity);
  pipeline.frame_rx = std::move(frame_rx);
  platform::PipeReader out = std::move(spawned->stdout_pipe);
  (void)out.set_capacity(kDecoderPipeBytes);  // a refused size keeps the default pipe, which works
  const FrameShape shape{plan->width, plan->height, 0.0f, 0, 0};
  spawn_thread("video-frames", [tx = std::move(frame_tx), pipe = std::move(out), offset, cap,
                                shape]() mutable {
    read_raw_frames(std::move(tx), std::move(pipe), offset, cap, shape);
  }).detach();

  // ---- The loop.
  std::optional<VideoCommand> waiting;
  while (pass.outcome == Outcome::Running) {
    for (;;) {
      auto cmd = waiting ? std::exchange(waiting, std::nullopt) : commands.try_recv();
      if (!cmd || pass.handle(*cmd)) break;
    }
    if (pass.outcome != Outcome::Running) break;
    const TurnResult turn = presentation_turn(pipeline, cells);
    if (turn.outcome == TurnOutcome::DecoderFailure) {
      set_video_error(cells.status, fmt::format("ffmpeg decode ended before first frame: {}",
                                                check_decoder_started(pipeline.stderr_capture)));
      pass.outcome = Outcome::Ended;
    } else if (turn.outcome == TurnOutcome::EndOfMedia) {
      pass.outcome = Outcome::Ended;
    } else if (turn.idle_for) {
      // An early frame: wait for its time, or for a command, whichever comes first.
      waiting = commands.recv_for(std::chrono::ceil<std::chrono::milliseconds>(*turn.idle_for));
    }
  }

  // ---- End of the pass.
  cells.playback_clock.with([](std::optional<PlaybackClock>& c) { c.reset(); });
  drop_pipeline_in_background(std::move(pipeline.decoder), std::move(pipeline.audio));
  clear_frames(cells.latest_frame, cells.frame_buffer);
  pipeline.held_frame.reset();
  pipeline.frame_queue.clear();
  pipeline.frame_rx = {};
  if (pass.outcome == Outcome::Redirect && pass.redirect->next_source != path) {
    const bool is_copy = cells.status.read(
        [&](const VideoStatus& s) { return s.temp_file_path && *s.temp_file_path == path; });
    if (is_copy) cleanup_temp_file(cells.status);
  }
  switch (pass.outcome) {
    case Outcome::Stopped:
      set_stream_state(cells.status, StreamState::Idle);
      return std::nullopt;
    case Outcome::Redirect:
      return pass.redirect;
    case Outcome::Ended:
    case Outcome::Running:
      break;
  }
  cells.status.write([](VideoStatus& s) { s.state = StreamState::Ended; });
  if (pipeline.frames_skipped == 0)
    log::info(kTarget, "Local stream ended ({} frames)", pipeline.frames_received);
  else
    log::info(kTarget, "Local stream ended ({} frames, {} skipped ({:.1f}%))", pipeline.frames_received,
              pipeline.frames_skipped,
              100.0 * static_cast<double>(pipeline.frames_skipped) /
                  static_cast<double>(std::max<std::uint64_t>(pipeline.frames_received, 1)));
  return std::nullopt;
}

}  // namespace ostrel::video_stream

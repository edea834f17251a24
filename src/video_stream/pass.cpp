// Sections: the start; the commands; the loop; the end.
#include "video_stream/pass.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "util/log.h"
#include "util/panic.h"
#include "video_stream/disk_buffer.h"
#include "video_stream/hwaccel.h"
#include "video_stream/local_playback.h"
#include "video_stream/log_target.h"

namespace ostrel::video_stream {

namespace {

// The paused wait takes commands in slices; a slice without one simply starts the next.
constexpr auto kPausedSlice = std::chrono::seconds(1);
// How long a decoder whose output closed may take to end before the pass stops asking how.
constexpr auto kDecoderExitWait = std::chrono::milliseconds(2000);

}  // namespace

// ---- The start ------------------------------------------------------------------------------------

bool continues_playback(const StatusCell& status, double offset) {
  // A seek that arrives while another seek's pass (or the first pass) buffers continues the same
  // video too: it keeps its title and duration and shows no loading card.
  return status.with_read([&](const VideoStatus& s) {
    return offset > 0.0 &&
           (s.state == StreamState::Playing || s.state == StreamState::Paused ||
            s.state == StreamState::Buffering) &&
           s.width != 0 && s.height != 0;
  });
}

PassStart open_pass_status(const StatusCell& status, double start_offset_secs,
                           const std::optional<std::string>& local_file,
                           const std::function<void(VideoStatus&, bool continuation)>& source) {
  PassStart start;
  start.offset = std::isfinite(start_offset_secs) ? std::max(start_offset_secs, 0.0) : 0.0;
  start.continuation = continues_playback(status, start.offset);
  status.with_write([&](VideoStatus& s) {
    s.error.reset();
    s.audio_available = false;
    s.local_file_path = local_file;
    source(s, start.continuation);
    if (start.continuation) {
      s.position_secs = start.offset;
      s.resolve_progress = 1.0f;
      return;
    }
    s.state = StreamState::Resolving;
    s.position_secs = 0.0;
    s.width = 0;
    s.height = 0;
    s.fps = 0.0f;
    s.duration_secs.reset();
    s.is_live = false;
    s.is_360 = true;
  });
  return start;
}

tool_args::LocalDecoder pass_decoder_args(const std::filesystem::path& ffmpeg, double offset,
                                          const std::optional<std::string>& filter, std::optional<float> cap,
                                          const std::optional<std::string>& source_pixel_format) {
  tool_args::LocalDecoder decoder;
  decoder.hwaccel = hwaccel_args(ffmpeg);
  decoder.threads = decoder_thread_count(std::thread::hardware_concurrency());
  decoder.start_offset_secs = offset;
  decoder.filter = filter;
  decoder.output_fps = cap;
  // CUDA is asked for only once a test decode went through it, so its frames come from the
  // hardware; "auto" often finds no device and decodes in software, in the source's format.
  const bool hardware_frames = std::ranges::find(decoder.hwaccel, "cuda") != decoder.hwaccel.end();
  decoder.output = decoder_picture_format(source_pixel_format, filter, hardware_frames);
  return decoder;
}

expected<void, std::string> PlaybackPass::start(const DecoderLaunch& launch) {
  platform::SpawnOptions options;
  options.extra_env = tool_args::through_egress_env();
  auto spawned = platform::ChildProcess::spawn_piped(
      setup_.ffmpeg.string(), tool_args::local_decoder(launch.input, launch.args), options);
  if (!spawned) return unexpected(fmt::format("ffmpeg failed to launch: {}", spawned.error()));
  DecoderPipeline& pipeline = pipeline_;
  pipeline.decoder = std::move(spawned->process);
  if (setup_.clock) pipeline.pace = setup_.clock;
  pipeline.fps = launch.fps;
  pipeline.resume = launch.resume;

  spawn_thread("video-stderr", [capture = pipeline.stderr_capture,
                                pipe = std::move(spawned->stderr_pipe)]() mutable {
    drain_child_stderr(std::move(capture), std::move(pipe));
  }).detach();
  const double offset = launch.args.start_offset_secs;
  start_offset_ = offset;
  if (launch.audio_input)
    pipeline.audio =
        run_audio_pipeline(setup_.ffmpeg, *launch.audio_input, offset, cells_.playback_clock, pipeline.pace);
  if (pipeline.audio) cells_.status.with_write([](VideoStatus& s) { s.audio_available = true; });
  const auto [rate, volume] = cells_.status.with_read([](const VideoStatus& s) {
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
  // A refused size keeps the default pipe, which works.
  (void)out.set_capacity(decoder_pipe_bytes(launch.shape.frame_bytes()));
  FrameShape shape = launch.shape;
  shape.pipe_format = launch.args.output;
  spawn_thread("video-frames", [tx = std::move(frame_tx), pipe = std::move(out), offset, fps = launch.fps,
                                shape]() mutable {
    read_raw_frames(std::move(tx), std::move(pipe), offset, fps, shape);
  }).detach();
  return {};
}

// ---- The commands -----------------------------------------------------------------------------------

void PlaybackPass::end_with(PlaybackRedirect r) {
  outcome_ = PassOutcome::Redirect;
  redirect_ = std::move(r);
}

void PlaybackPass::set_volume(float v) {
  const float volume = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
  if (pipeline_.audio) pipeline_.audio->set_volume(volume);
  cells_.status.with_write([&](VideoStatus& s) { s.volume = volume; });
}

void PlaybackPass::set_rate(float speed) {
  set_playback_rate(speed, pipeline_.rate, pipeline_.clock, cells_.playback_clock, pipeline_.audio.get(),
                    cells_.status, *pipeline_.pace);
}

// The paused wait: no intake, so the reader stalls on the full channel and the decoder behind it.
// Returns when the pass goes on or ends.
void PlaybackPass::paused_wait() {
  for (;;) {
    auto cmd = commands_.recv_for(kPausedSlice);
    if (!cmd) {
      if (commands_.closed()) {
        outcome_ = PassOutcome::Ended;
        return;
      }
      continue;
    }
    if (cmd->get_if<VideoCommand::Resume>()) {
      set_stream_state(cells_.status, StreamState::Playing);
      pipeline_.clock.reset();  // the next shown frame anchors it again
      if (pipeline_.audio) pipeline_.audio->play();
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
      if (auto target = take_pending_seek(cells_.pending_seek)) {
        seek_to(*target, true);
        return;
      }
      continue;
    }
    handle_switch(*cmd);  // Stop, Stream, PlayLocal
    return;
  }
}

// Commands that end the pass the same way whether playing or paused.
void PlaybackPass::handle_switch(const VideoCommand& cmd) {
  if (cmd.get_if<VideoCommand::Stop>()) {
    outcome_ = PassOutcome::Stopped;
  } else if (auto* s = cmd.get_if<VideoCommand::Stream>()) {
    clear_frames(cells_.latest_frame, cells_.frame_buffer);
    reset_playback_rate(cells_.status);
    if (auto copy = cached_disk_buffer_path(cells_.status, s->url)) {
      log::info(kTarget, "Switching to cached compressed disk buffer: {}", *copy);
      end_with({*copy, 0.0, true});
    } else {
      end_with({s->url, 0.0, false});
    }
  } else if (auto* p = cmd.get_if<VideoCommand::PlayLocal>()) {
    clear_frames(cells_.latest_frame, cells_.frame_buffer);
    reset_playback_rate(cells_.status);
    end_with({p->path, 0.0, true});
  }
}

// One command taken while buffering or playing. False when it was a seek signal whose target was
// already taken, so that the next command is taken at once.
bool PlaybackPass::handle(const VideoCommand& cmd) {
  if (cmd.get_if<VideoCommand::Pause>()) {
    set_stream_state(cells_.status, StreamState::Paused);
    cells_.playback_clock.with_write([](std::optional<PlaybackClock>& c) { c.reset(); });
    if (pipeline_.audio) pipeline_.audio->pause();
    paused_wait();
  } else if (cmd.get_if<VideoCommand::Resume>()) {
  } else if (auto* v = cmd.get_if<VideoCommand::SetVolume>()) {
    set_volume(v->volume);
  } else if (auto* r = cmd.get_if<VideoCommand::SetRate>()) {
    set_rate(r->speed);
  } else if (auto* pre = cmd.get_if<VideoCommand::Preload>()) {
    cells_.jobs->start("video-preload",
                       [job = PreloadJob{setup_.ytdlp, pre->url, setup_.ffmpeg, setup_.temp_dir,
                                         cells_.status, setup_.resolve_overrides}](std::stop_token stop) {
                         preload_video(job, std::move(stop));
                       });
  } else if (cmd.get_if<VideoCommand::Seek>()) {
    const auto target = take_pending_seek(cells_.pending_seek);
    if (!target) return false;
    seek_to(*target, false);
  } else {
    handle_switch(cmd);
  }
  return true;
}

// ---- The loop ------------------------------------------------------------------------------------------

bool starts_at_the_end(double offset, std::optional<double> duration) {
  return offset > 0.0 && duration && std::isfinite(*duration) && *duration > 0.0 && offset >= *duration - 1.0;
}

std::optional<double> PlaybackPass::duration() const {
  return cells_.status.with_read([](const VideoStatus& s) { return s.duration_secs; });
}

std::optional<std::string> interrupted_end(const StatusCell& status,
                                           const Guarded<std::string>& decoder_errors,
                                           const std::optional<std::string>& decoder_signal) {
  const auto [position, duration, live] = status.with_read([](const VideoStatus& s) {
    return std::tuple{s.position_secs, s.duration_secs, s.is_live};
  });
  if (decoder_signal) {
    if (live || !duration || !(*duration > 0.0))
      return fmt::format("Video stream interrupted at {:.1f} s: {}", position, *decoder_signal);
    return fmt::format("Video stream interrupted at {:.1f} of {:.1f} s: {}", position, *duration,
                       *decoder_signal);
  }
  // A second of slack: the last frame's time is a frame short of the length, and container
  // lengths are rounded.
  if (live || !duration || !(*duration > 0.0) || !(position + 1.0 < *duration)) return std::nullopt;
  const std::string text = decoder_errors.with_write([](const std::string& c) { return c; });
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return fmt::format("Video stream interrupted at {:.1f} of {:.1f} s: {}", position, *duration,
                     check_decoder_started(decoder_errors));
}

void PlaybackPass::run() {
  std::optional<VideoCommand> waiting;
  while (outcome_ == PassOutcome::Running) {
    for (;;) {
      auto cmd = waiting ? std::exchange(waiting, std::nullopt) : commands_.try_recv();
      if (!cmd || handle(*cmd)) break;
    }
    if (outcome_ != PassOutcome::Running) break;
    const TurnResult turn = presentation_turn(pipeline_, cells_);
    if (turn.outcome == TurnOutcome::DecoderFailure && starts_at_the_end(start_offset_, duration())) {
      // A seek to the very end: the video ended there, which is no failure.
      cells_.status.with_write([](VideoStatus& s) {
        if (s.duration_secs) s.position_secs = *s.duration_secs;
      });
      outcome_ = PassOutcome::Ended;
    } else if (turn.outcome == TurnOutcome::DecoderFailure) {
      // A killed decoder is named as such: its last output line (a hardware probe, say) is not
      // why it stopped.
      const auto signal = decoder_signal();
      set_video_error(cells_.status,
                      fmt::format("ffmpeg decode ended before first frame: {}",
                                  signal ? *signal : check_decoder_started(pipeline_.stderr_capture)));
      outcome_ = PassOutcome::Ended;
    } else if (turn.outcome == TurnOutcome::EndOfMedia) {
      if (auto cut = interrupted_end(cells_.status, pipeline_.stderr_capture, decoder_signal()))
        set_video_error(cells_.status, *cut);
      outcome_ = PassOutcome::Ended;
    } else if (turn.idle_for) {
      // An early frame: wait for its time, or for a command, whichever comes first.
      waiting = commands_.recv_for(std::chrono::ceil<std::chrono::milliseconds>(*turn.idle_for));
    }
  }
}

std::optional<std::string> PlaybackPass::decoder_signal() {
  if (!pipeline_.decoder) return std::nullopt;
  // Its output has closed, so the decoder has ended or is about to: the wait is for its exit
  // status, not for work it still does.
  const auto status = pipeline_.decoder->wait_for(kDecoderExitWait);
  if (!status || status->exited) return std::nullopt;
  return fmt::format("ffmpeg decoder {}", platform::exit_status_text(*status));
}

// ---- The end --------------------------------------------------------------------------------------------

void PlaybackPass::tear_down() {
  cells_.playback_clock.with_write([](std::optional<PlaybackClock>& c) { c.reset(); });
  drop_pipeline_in_background(std::move(pipeline_.decoder), std::move(pipeline_.audio));
  clear_frames(cells_.latest_frame, cells_.frame_buffer);
  pipeline_.held_frame.reset();
  pipeline_.frame_queue.clear();
  pipeline_.frame_rx = {};
}

std::optional<PlaybackRedirect> PlaybackPass::result(std::string_view ended_label) {
  switch (outcome_) {
    case PassOutcome::Stopped:
      set_stream_state(cells_.status, StreamState::Idle);
      return std::nullopt;
    case PassOutcome::Redirect:
      return redirect_;
    case PassOutcome::Ended:
    case PassOutcome::Running:
      break;
  }
  // A pass whose decoder failed before its first frame stays failed: it did not play to its end.
  cells_.status.with_write([](VideoStatus& s) {
    if (s.state != StreamState::Error) s.state = StreamState::Ended;
  });
  const std::uint64_t received = pipeline_.frames_received;
  const std::uint64_t skipped = pipeline_.frames_skipped;
  if (skipped == 0)
    log::info(kTarget, "{} ({} frames)", ended_label, received);
  else
    log::info(
        kTarget, "{} ({} frames, {} skipped ({:.1f}%))", ended_label, received, skipped,
        100.0 * static_cast<double>(skipped) / static_cast<double>(std::max<std::uint64_t>(received, 1)));
  return std::nullopt;
}

}  // namespace ostrel::video_stream

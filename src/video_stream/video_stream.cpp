// Sections: names; the steady pace clock; the handle's operations; the worker thread (idle loop, dispatch,
// passes); the debug snapshot; the loop's interface.
#include "video_stream/video_stream.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "diagnostics/diagnostics.h"
#include "platform/user_dirs.h"
#include "util/log.h"
#include "util/panic.h"
#include "video_stream/disk_buffer.h"
#include "video_stream/local_playback.h"
#include "video_stream/log_target.h"
#include "video_stream/pipeline.h"
#include "video_stream/remote_playback.h"

namespace ostrel::video_stream {

namespace {

constexpr auto kIdleWait = std::chrono::seconds(1);

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// ---- Names ----------------------------------------------------------------------------------------

std::string_view stream_state_name(StreamState state) {
  switch (state) {
    case StreamState::Idle:
      return "idle";
    case StreamState::Resolving:
      return "resolving";
    case StreamState::Buffering:
      return "buffering";
    case StreamState::Playing:
      return "playing";
    case StreamState::Paused:
      return "paused";
    case StreamState::Ended:
      return "ended";
    case StreamState::Error:
      return "error";
  }
  return "idle";
}

std::string_view stream_state_variant_name(StreamState state) {
  switch (state) {
    case StreamState::Idle:
      return "Idle";
    case StreamState::Resolving:
      return "Resolving";
    case StreamState::Buffering:
      return "Buffering";
    case StreamState::Playing:
      return "Playing";
    case StreamState::Paused:
      return "Paused";
    case StreamState::Ended:
      return "Ended";
    case StreamState::Error:
      return "Error";
  }
  return "Idle";
}

std::string_view VideoCommand::name() const {
  static constexpr std::string_view kNames[] = {"Stream", "PlayLocal", "Preload",   "Pause",  "Resume",
                                                "Stop",   "Seek",      "SetVolume", "SetRate"};
  return kNames[value.index()];
}

// ---- The steady pace clock ---------------------------------------------------------------------

namespace {

class SteadyPaceClock final : public PaceClock {
 public:
  MediaClock::time_point now() override { return MediaClock::now(); }
  void sleep_until(MediaClock::time_point due, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, due, [] { return false; });
  }
};

}  // namespace

std::shared_ptr<PaceClock> steady_pace_clock() {
  static const auto clock = std::make_shared<SteadyPaceClock>();
  return clock;
}

// ---- The handle's operations ---------------------------------------------------------------------

std::pair<VideoWorkerHandle, VideoCommandChannel::Receiver> make_video_worker_handle() {
  auto [tx, rx] = VideoCommandChannel::create();
  VideoWorkerHandle handle;
  handle.command_tx.with_write([&](VideoCommandChannel::Sender& s) { s = std::move(tx); });
  handle.frame_buffer.with_write([](std::vector<SharedFrame>& b) { b.reserve(1); });
  return {std::move(handle), std::move(rx)};
}

VideoWorkerHandle spawn_video_worker(WorkerSetup setup) {
  auto [handle, rx] = make_video_worker_handle();
  // The platform's thread names hold 15 bytes.
  spawn_thread("video-worker", [rx = std::move(rx), setup = std::move(setup),
                                cells = static_cast<const WorkerCells&>(handle)]() mutable {
    run_video_worker(std::move(rx), std::move(setup), std::move(cells));
  }).detach();
  return handle;
}

void send_video_command(const VideoWorkerHandle& handle, VideoCommand command) {
  if (auto* seek = command.get_if<VideoCommand::Seek>()) {
    const double target = seek->seconds > 0.0 ? seek->seconds : 0.0;  // NaN counts as 0
    const bool queued_signal = handle.pending_seek.with_write([&](std::optional<double>& slot) {
      const bool was_waiting = slot.has_value();
      slot = target;
      diagnostics::record_diagnostic_event(
          "video.worker.handle", "seek_target_updated",
          {{"target_seconds", json::f64_value(target)}, {"queued_signal", !was_waiting}});
      return !was_waiting;
    });
    // A signal already on its way picks up the new target.
    if (!queued_signal) return;
    command = VideoCommand::Seek{target};
  } else if (auto* rate = command.get_if<VideoCommand::SetRate>()) {
    command = VideoCommand::SetRate{std::isnan(rate->speed) ? 1.0f : std::clamp(rate->speed, 0.25f, 4.0f)};
  }
  const bool sent = handle.command_tx.with_write(
      [&](const VideoCommandChannel::Sender& tx) { return tx.send(std::move(command)); });
  if (!sent)
    diagnostics::record_diagnostic_event("video.worker.handle", "control_send_failed",
                                         nlohmann::json::object());
}

std::optional<double> take_pending_seek(const SeekSlot& pending_seek) {
  return pending_seek.with_write(
      [](std::optional<double>& slot) { return std::exchange(slot, std::nullopt); });
}

void clear_frames(const FrameSlot& latest_frame, const FrameBuffer& frame_buffer) {
  // The frames are released after the locks, so that no lock is held while a large block is freed.
  SharedFrame dropped =
      latest_frame.with_write([](SharedFrame& slot) { return std::exchange(slot, nullptr); });
  std::vector<SharedFrame> buffered;
  frame_buffer.with_write([&](std::vector<SharedFrame>& b) { buffered.swap(b); });
}

void set_stream_state(const StatusCell& status, StreamState state) {
  status.with_write([&](VideoStatus& s) { s.state = state; });
}

void reset_playback_rate(const StatusCell& status) {
  status.with_write([](VideoStatus& s) { s.playback_rate = 1.0f; });
}

void set_video_error(const StatusCell& status, const std::string& message) {
  log::error(kTarget, "Video worker: {}", message);
  status.with_write([&](VideoStatus& s) {
    s.state = StreamState::Error;
    s.error = message;
  });
}

void cleanup_temp_file(const StatusCell& status) {
  const auto path = status.with_read([](const VideoStatus& s) { return s.temp_file_path; });
  if (!path) return;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
    if (std::filesystem::remove(*path, ec))
      log::info(kTarget, "Cleaned up temp file: {}", *path);
    else if (ec)
      log::warn(kTarget, "Failed to clean up temp file {}: {}", *path, ec.message());
  }
  status.with_write([](VideoStatus& s) {
    s.temp_file_path.reset();
    s.temp_source_url.reset();
    s.preload_format_note.reset();
    s.preload_format_id.reset();
    s.preload_stereo_layout.reset();
    s.preload_projection_hint.reset();
    s.temp_download_in_progress = false;
    s.temp_file_size_bytes = 0;
  });
}

std::optional<std::string> seek_source_file(const VideoStatus& s) {
  if (s.temp_download_in_progress) return std::nullopt;
  if (s.temp_file_path) return s.temp_file_path;
  return s.local_file_path;
}

std::optional<std::string> shown_video_title(const VideoStatus& s, const std::optional<LibraryVideo>& item) {
  if (item && s.local_file_path && *s.local_file_path == item->path) return item->title;
  return s.title;
}

SharedFrame take_latest_frame(const VideoWorkerHandle& handle) {
  return handle.latest_frame.with_write([](SharedFrame& slot) { return std::exchange(slot, nullptr); });
}

VideoStatus read_video_status(const VideoWorkerHandle& handle) {
  return handle.status.with_read([](const VideoStatus& s) { return s; });
}

// ---- The worker thread -------------------------------------------------------------------------------

namespace {

struct Source {
  std::string url_or_path;
  double offset = 0.0;
  bool local = true;
};

void run_passes(Source source, VideoCommandChannel::Receiver& commands, const WorkerSetup& setup,
                const WorkerCells& cells) {
  for (;;) {
    cells.playback_clock.with_write([](std::optional<PlaybackClock>& c) { c.reset(); });
    diagnostics::record_diagnostic_event(
        "video.worker", source.local ? "pass_start_local" : "pass_start_stream",
        {{"url_or_path", source.url_or_path}, {"seek_offset", json::f64_value(source.offset)}});
    const auto redirect = source.local
                              ? play_local_video(setup, source.url_or_path, source.offset, commands, cells)
                              : play_remote_stream(setup, source.url_or_path, source.offset, commands, cells);
    if (!redirect) return;
    diagnostics::record_diagnostic_event("video.worker", "pass_redirect",
                                         {{"next_url_or_path", redirect->next_source},
                                          {"next_seek", json::f64_value(redirect->next_seek_secs)},
                                          {"next_is_local", redirect->next_is_local}});
    source = {redirect->next_source, redirect->next_seek_secs, redirect->next_is_local};
  }
}

// A seek that reaches the idle worker: only an ended or failed video with a source to replay
// restarts (a failed one is how Play starts a new pass after its decoder died).
std::optional<Source> seek_on_idle(const WorkerCells& cells) {
  const auto target = take_pending_seek(cells.pending_seek);
  if (!target) return std::nullopt;
  diagnostics::record_diagnostic_event("video.worker", "command_seek_idle_or_ended",
                                       {{"target_seconds", json::f64_value(*target)}});
  const auto [state, url] = cells.status.with_read([](const VideoStatus& s) {
    return std::pair{s.state, s.webpage_url};
  });
  if (state != StreamState::Ended && state != StreamState::Error) {
    log::warn(kTarget, "Ignoring seek while video worker is idle");
    return std::nullopt;
  }
  if (!url && state == StreamState::Error) {
    log::warn(kTarget, "Ignoring seek of the failed video: no replayable source URL");
    // The failure the restart was to replace is said again, so that nobody waits for a pass.
    set_video_error(cells.status, "The failed video has no source to replay");
    return std::nullopt;
  }
  if (!url) {
    log::warn(kTarget, "Ignoring seek after video ended: no replayable source URL");
    return std::nullopt;
  }
  double offset = std::max(*target, 0.0);
  if (auto copy = seek_in_disk_buffer(cells.status, *url, *target)) {
    if (auto newer = take_pending_seek(cells.pending_seek)) offset = std::max(*newer, 0.0);
    log::info(kTarget, "Restarting ended video from cached compressed disk buffer at {:.2f}s", offset);
    return Source{*copy, offset, true};
  }
  std::error_code ec;
  if (std::filesystem::exists(*url, ec)) {
    log::info(kTarget, "Restarting ended local video at {:.2f}s", offset);
    return Source{*url, offset, true};
  }
  log::info(kTarget, "Restarting ended remote video at {:.2f}s via fresh stream resolve", offset);
  return Source{*url, offset, false};
}

}  // namespace

void run_video_worker(VideoCommandChannel::Receiver commands, WorkerSetup setup, WorkerCells cells) {
  diagnostics::record_diagnostic_event("video.worker", "thread_started", nlohmann::json::object());
  if (setup.temp_dir.empty()) setup.temp_dir = platform::user_temp_dir();
  // Copies and preloads are this user's alone; a folder that cannot be made shows up later as
  // a failed download.
  if (auto ok = platform::ensure_private_dir(setup.temp_dir); !ok)
    log::debug(kTarget, "Video temporary folder {} is not usable: {}", setup.temp_dir.string(), ok.error());

  for (;;) {
    diagnostics::record_heartbeat("video_worker");
    auto cmd = commands.recv_for(kIdleWait);
    if (!cmd) {
      if (commands.closed()) {
        diagnostics::record_diagnostic_event("video.worker", "channel_closed", nlohmann::json::object());
        return;
      }
      continue;
    }
    std::optional<Source> start;
    if (cmd->get_if<VideoCommand::Stop>()) {
      diagnostics::record_diagnostic_event("video.worker", "command_stop", nlohmann::json::object());
      set_stream_state(cells.status, StreamState::Idle);
    } else if (auto* stream = cmd->get_if<VideoCommand::Stream>()) {
      diagnostics::record_diagnostic_event(
          "video.worker", "command_stream",
          {{"url", stream->url}, {"cached", cached_disk_buffer_path(cells.status, stream->url).has_value()}});
      if (auto copy = cached_disk_buffer_path(cells.status, stream->url)) {
        log::info(kTarget, "Using cached compressed disk buffer for stream: {}", *copy);
        start = Source{*copy, 0.0, true};
      } else {
        const bool other = cells.status.with_read(
            [&](const VideoStatus& s) { return !s.temp_source_url || *s.temp_source_url != stream->url; });
        if (other) cleanup_temp_file(cells.status);
        start = Source{stream->url, 0.0, false};
      }
    } else if (auto* local = cmd->get_if<VideoCommand::PlayLocal>()) {
      diagnostics::record_diagnostic_event("video.worker", "command_play_local", {{"path", local->path}});
      const bool other = cells.status.with_read(
          [&](const VideoStatus& s) { return !s.temp_file_path || *s.temp_file_path != local->path; });
      if (other) cleanup_temp_file(cells.status);  // the preloaded copy itself is kept
      start = Source{local->path, 0.0, true};
    } else if (auto* preload = cmd->get_if<VideoCommand::Preload>()) {
      diagnostics::record_diagnostic_event("video.worker", "command_preload", {{"url", preload->url}});
      preload_on_worker(PreloadJob{setup.ytdlp, preload->url, setup.ffmpeg, setup.temp_dir, cells.status,
                                   setup.resolve_overrides});
    } else if (cmd->get_if<VideoCommand::Seek>()) {
      start = seek_on_idle(cells);
    }
    // Pause, Resume, SetVolume and SetRate: nothing plays.
    if (start && !cmd->get_if<VideoCommand::Seek>()) reset_playback_rate(cells.status);
    if (start) {
      clear_frames(cells.latest_frame, cells.frame_buffer);
      run_passes(std::move(*start), commands, setup, cells);
    }
  }
}

// ---- The debug snapshot ------------------------------------------------------------------------------

nlohmann::json video_status_json(const VideoStatus& s) {
  nlohmann::json j;
  j["state"] = stream_state_name(s.state);
  j["title"] = optional_text(s.title);
  j["webpage_url"] = optional_text(s.webpage_url);
  j["is_live"] = s.is_live;
  j["is_360"] = s.is_360;
  j["duration_secs"] = s.duration_secs ? json::f64_value(*s.duration_secs) : nlohmann::json(nullptr);
  j["position_secs"] = json::f64_value(s.position_secs);
  j["width"] = s.width;
  j["height"] = s.height;
  j["fps"] = json::f64_value(s.fps);
  j["error"] = optional_text(s.error);
  j["audio_available"] = s.audio_available;
  j["volume"] = json::f64_value(s.volume);
  j["playback_rate"] = json::f64_value(s.playback_rate);
  j["temp_file_path"] = optional_text(s.temp_file_path);
  j["temp_source_url"] = optional_text(s.temp_source_url);
  j["temp_download_in_progress"] = s.temp_download_in_progress;
  j["temp_file_size_bytes"] = s.temp_file_size_bytes;
  j["preload_format_note"] = optional_text(s.preload_format_note);
  j["preload_format_id"] = optional_text(s.preload_format_id);
  j["preload_stereo_layout"] = optional_text(s.preload_stereo_layout);
  j["preload_projection_hint"] = optional_text(s.preload_projection_hint);
  j["buffer_target_ms"] = s.buffer_target_ms;
  j["resolve_progress"] = json::f64_value(s.resolve_progress);
  return j;
}

namespace {

nlohmann::json frame_summary(const SharedFrame& f) {
  if (!f) return nullptr;
  return {{"height", f->height},
          {"projection_type", f->projection_type},
          {"pts_seconds", json::f64_value(f->pts_secs)},
          {"stereo_mode", f->stereo_mode},
          {"width", f->width}};
}

nlohmann::json busy() { return {{"busy", true}}; }

}  // namespace

nlohmann::json video_debug_snapshot(const VideoWorkerHandle& h) {
  nlohmann::json worker;
  const auto seek = h.pending_seek.with_write([](const std::optional<double>& s) { return s; });
  worker["pending_seek_seconds"] = seek ? json::f64_value(*seek) : nlohmann::json(nullptr);
  const SharedFrame latest = h.latest_frame.with_write([](const SharedFrame& f) { return f; });
  worker["latest_frame"] = frame_summary(latest);
  auto buffer = h.frame_buffer.try_with_read([](const std::vector<SharedFrame>& b) {
    return nlohmann::json{{"len", b.size()},
                          {"newest", b.empty() ? nlohmann::json(nullptr) : frame_summary(b.back())}};
  });
  worker["frame_buffer"] = buffer ? std::move(*buffer) : busy();
  const auto clock = h.playback_clock.with_write([](const std::optional<PlaybackClock>& c) { return c; });
  if (clock) {
    const auto now = MediaClock::now();
    const auto age = now > clock->anchor
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(now - clock->anchor)
                         : std::chrono::milliseconds(0);
    worker["master_clock"] = {{"age_ms", age.count()},
                              {"media_pts_seconds", json::f64_value(clock->position_secs)}};
  } else {
    worker["master_clock"] = nullptr;
  }
  auto status = h.status.try_with_read([](const VideoStatus& s) { return video_status_json(s); });
  return {{"status", status ? std::move(*status) : busy()}, {"worker", std::move(worker)}};
}

// ---- The loop's interface -------------------------------------------------------------------------------

namespace {

class WorkerPlayback final : public VideoPlayback {
 public:
  std::optional<StreamView> stream(const Worker& worker) const override {
    if (!worker) return std::nullopt;
    return worker->status.with_read([](const VideoStatus& s) {
      return StreamView{s.state, s.is_live, s.position_secs, s.duration_secs};
    });
  }
  void send(const Worker& worker, VideoCommand command) override {
    if (!worker) return;
    // A new source forgets the last failure at once, so that it is never taken for the new
    // video's before the worker has started it.
    // A seek of a failed video starts a new pass of it, so its failure goes the same way.
    if (command.get_if<VideoCommand::PlayLocal>() || command.get_if<VideoCommand::Stream>())
      worker->status.with_write([](VideoStatus& s) { s.error.reset(); });
    else if (command.get_if<VideoCommand::Seek>())
      worker->status.with_write([](VideoStatus& s) {
        if (s.state == StreamState::Error) s.error.reset();
      });
    send_video_command(*worker, std::move(command));
  }
  SharedFrame take_frame(const Worker& worker) override {
    return worker ? take_latest_frame(*worker) : nullptr;
  }
  std::optional<std::string> failure(const Worker& worker) const override {
    if (!worker) return std::nullopt;
    return worker->status.with_read([](const VideoStatus& s) -> std::optional<std::string> {
      if (s.state != StreamState::Error && s.state != StreamState::Ended) return std::nullopt;
      return s.error;
    });
  }
  void stop(const Worker& worker) override {
    if (!worker) return;
    clear_frames(worker->latest_frame, worker->frame_buffer);
    send_video_command(*worker, VideoCommand::Stop{});
  }
  Worker spawn(const std::filesystem::path& ytdlp, const std::filesystem::path& ffmpeg,
               const std::vector<std::string>& resolve_overrides) override {
    WorkerSetup setup{ytdlp, ffmpeg, {}};
    setup.resolve_overrides = resolve_overrides;
    return std::make_shared<VideoWorkerHandle>(spawn_video_worker(std::move(setup)));
  }
};

}  // namespace

VideoPlayback& video_playback() {
  static WorkerPlayback playback;
  return playback;
}

}  // namespace ostrel::video_stream

// Video playback: the one video worker thread behind its `VideoWorkerHandle`. The loop and the
// control server reach the worker only through the handle: commands over its channel, seek
// targets through its pending-seek slot, results through its status, latest frame and clock.
//
// Sections: records; shared cells; the handle and its operations; the loop's interface.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/channel.h"
#include "util/guarded.h"
#include "video_stream/worker_jobs.h"

namespace ostrel::video_stream {

// ---- Records ------------------------------------------------------------------------------------

enum class StreamState : std::uint8_t { Idle = 0, Resolving, Buffering, Playing, Paused, Ended, Error };
// "idle", "resolving", "buffering", "playing", "paused", "ended", "error".
std::string_view stream_state_name(StreamState state);
// The variant's own name ("Idle", "Buffering", ...), as log lines print it.
std::string_view stream_state_variant_name(StreamState state);

// What the worker shows of itself: read by the API and the debug snapshot, written by the
// worker and its passes.
struct VideoStatus {
  StreamState state = StreamState::Idle;
  std::optional<std::string> title;
  std::optional<std::string> webpage_url;  // the address or file path of the current video
  bool is_live = false;
  bool is_360 = false;
  std::optional<double> duration_secs;  // seconds
  double position_secs = 0.0;           // seconds, the media time of the last shown frame
  std::uint32_t width = 0;              // decoded frame size
  std::uint32_t height = 0;
  float fps = 0.0f;  // decoded frame rate
  std::optional<std::string> error;
  bool audio_available = false;
  float volume = 1.0f;                        // 0..1
  float playback_rate = 1.0f;                 // 0.25..4
  std::optional<std::string> temp_file_path;  // the one compressed copy the system tracks
  // The file the local pass plays from (a library file or the disk copy); none for a remote
  // stream. A video played from a file of its own can be seeked in that file.
  std::optional<std::string> local_file_path;
  std::optional<std::string> temp_source_url;
  bool temp_download_in_progress = false;
  std::uint64_t temp_file_size_bytes = 0;
  std::optional<std::string> preload_format_note;
  std::optional<std::string> preload_format_id;
  std::optional<std::string> preload_stereo_layout;
  std::optional<std::string> preload_projection_hint;
  std::uint64_t buffer_target_ms = 2000;  // milliseconds of frames queued before playback starts
  float resolve_progress = 0.0f;          // 0..1
};

// One command to the worker.
struct VideoCommand {
  struct Stream {
    std::string url;
  };
  struct PlayLocal {
    std::string path;
  };
  struct Preload {
    std::string url;
  };
  struct Pause {};
  struct Resume {};
  struct Stop {};
  struct Seek {
    double seconds = 0.0;  // the signal; the target itself travels in the pending-seek slot
  };
  struct SetVolume {
    float volume = 1.0f;
  };
  struct SetRate {
    float speed = 1.0f;  // clamped to 0.25..4 by send_video_command
  };
  using Variant = std::variant<Stream, PlayLocal, Preload, Pause, Resume, Stop, Seek, SetVolume, SetRate>;
  Variant value;

  VideoCommand() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, VideoCommand> && std::is_constructible_v<Variant, T&&>)
      VideoCommand(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  std::string_view name() const;
};

// One decoded NV12 picture: the luma plane of width x height bytes, then the interleaved Cb/Cr
// plane at half resolution. Made once by the frame reader and shared, never copied, on its way
// through the queue to the renderer.
struct VideoFrame {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;   // width x height x 3 / 2
  double pts_secs = 0.0;  // media time, seconds
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float uv_u_offset = 0.0f;
  std::uint32_t projection_type = 0;  // 0 equirectangular, 1 equi-angular cubemap
  std::uint32_t stereo_mode = 0;      // 0 mono, 1 side by side, 2 top and bottom
  std::span<const std::uint8_t> data() const { return {bytes.get(), size}; }
};
using SharedFrame = std::shared_ptr<const VideoFrame>;

using MediaClock = std::chrono::steady_clock;

// The time a pass paces its picture and its sound on. The program runs on the steady clock; a
// test brings a clock of its own, so that time moves only as far as the test lets it and a
// loaded machine slows the play down instead of putting picture and sound out of step.
class PaceClock {
 public:
  virtual ~PaceClock() = default;
  // Any thread.
  virtual MediaClock::time_point now() = 0;
  // The sound output's thread: returns once the clock has reached `due`, or as soon as `stop`
  // is requested.
  virtual void sleep_until(MediaClock::time_point due, std::stop_token stop) = 0;
  // The worker thread: the picture holds a frame that is due at `due` (nothing before it is
  // left to show). The steady clock does not need to know.
  virtual void picture_due(MediaClock::time_point /*due*/) {}
};
// The steady clock, shared by every caller.
std::shared_ptr<PaceClock> steady_pace_clock();

// The media clock of a running pass: position at instant t = position_secs + (t - anchor) x rate.
struct PlaybackClock {
  MediaClock::time_point anchor;
  double position_secs = 0.0;  // seconds
};

// What a pass returns when the worker must start another pass at once.
struct PlaybackRedirect {
  std::string next_source;  // address or path
  double next_seek_secs = 0.0;
  bool next_is_local = false;
};

// ---- Shared cells ---------------------------------------------------------------------------------

// Each cell is a Guarded value (util/guarded.h) shared by every copy; make() gives a new one.
using VideoCommandChannel = Channel<VideoCommand>;
using FrameSlot = Guarded<SharedFrame>;
using FrameBuffer = Guarded<std::vector<SharedFrame>>;
using StatusCell = Guarded<VideoStatus>;
using SeekSlot = Guarded<std::optional<double>>;
using ClockSlot = Guarded<std::optional<PlaybackClock>>;

// ---- The handle and its operations ----------------------------------------------------------------

// What the worker and its passes share with the rest of the program (every member but the
// command sender, so that the channel closes once the last handle is gone).
struct WorkerCells {
  FrameSlot latest_frame = FrameSlot::make();      // the newest frame for the renderer, taken out by it
  FrameBuffer frame_buffer = FrameBuffer::make();  // the last presented frame
  StatusCell status = StatusCell::make();
  SeekSlot pending_seek = SeekSlot::make();      // the newest seek target nobody has consumed yet
  ClockSlot playback_clock = ClockSlot::make();  // none while buffering, paused and between passes
  // The worker's yt-dlp jobs beside its passes, stopped and joined when the last copy goes.
  std::shared_ptr<WorkerJobs> jobs = std::make_shared<WorkerJobs>();
};

// Copies share every member.
struct VideoWorkerHandle : WorkerCells {
  Guarded<VideoCommandChannel::Sender> command_tx = Guarded<VideoCommandChannel::Sender>::make();
};

// What the worker thread runs with, fixed for its life.
struct WorkerSetup {
  std::filesystem::path ytdlp;
  std::filesystem::path ffmpeg;
  // Where disk copies and preloads go: private to this user. Empty: the user's own temporary
  // folder of the runtime.
  std::filesystem::path temp_dir;
  // What the passes pace their picture and sound on.
  std::shared_ptr<PaceClock> clock = steady_pace_clock();
  // Test-only resolve overrides (the test_resolve_overrides setting): their hosts and addresses
  // pass the local-address check of stream addresses, so tests can serve streams from loopback.
  std::vector<std::string> resolve_overrides{};
};

// A handle with its channel but no thread: the receiving end is handed back (tests drive the
// worker's side themselves).
std::pair<VideoWorkerHandle, VideoCommandChannel::Receiver> make_video_worker_handle();

// Starts the worker thread "video-worker" (detached) and returns its handle.
VideoWorkerHandle spawn_video_worker(WorkerSetup setup);

// The worker thread's body; returns when the channel has no sender left.
void run_video_worker(VideoCommandChannel::Receiver commands, WorkerSetup setup, WorkerCells cells);

// Called from any thread. Seeks coalesce through the pending-seek slot (at most one Seek signal
// is in the channel for any number of targets); rates are clamped to 0.25..4. A worker that has
// ended drops the command (diagnostics event "control_send_failed").
void send_video_command(const VideoWorkerHandle& handle, VideoCommand command);
// The waiting seek target, leaving the slot empty.
std::optional<double> take_pending_seek(const SeekSlot& pending_seek);
// Empties the latest-frame slot and the frame buffer.
void clear_frames(const FrameSlot& latest_frame, const FrameBuffer& frame_buffer);
void set_stream_state(const StatusCell& status, StreamState state);
// A new source starts at normal speed: a speed set for the video before does not carry over
// (a seek or a restart of the same video keeps its speed).
void reset_playback_rate(const StatusCell& status);
// Logs "Video worker: {message}" at error level, then state Error with that message.
void set_video_error(const StatusCell& status, const std::string& message);
// Deletes the tracked disk copy (when its file exists) and forgets it and its preload hints.
void cleanup_temp_file(const StatusCell& status);

// The file a seek would be played from: the disk copy once its download has finished, else the
// file the local pass plays from; none while the copy still downloads and for a remote stream
// without a copy. The caller checks that the file is there (after releasing the status lock).
std::optional<std::string> seek_source_file(const VideoStatus& status);

// A library video as the loop has it: its file and its title.
struct LibraryVideo {
  std::string path;
  std::string title;
};
// The title shown for the video a status describes: the library item's title while the worker
// plays that item's own file (whose name is only how the library stores it), else the status's
// own title (a stream's page title, a loose file's name).
std::optional<std::string> shown_video_title(const VideoStatus& status,
                                             const std::optional<LibraryVideo>& item);

// Loop thread: the newest frame, taken out of the slot (none when nothing new came).
SharedFrame take_latest_frame(const VideoWorkerHandle& handle);
// A copy of the status.
VideoStatus read_video_status(const VideoWorkerHandle& handle);

// The worker's part of the debug snapshot: {"status", "worker"}, reading the status and the
// frame buffer only when no writer holds them (the busy marker otherwise).
nlohmann::json video_debug_snapshot(const VideoWorkerHandle& handle);
// The status as its JSON record (24 members).
nlohmann::json video_status_json(const VideoStatus& status);

// ---- The loop's interface ---------------------------------------------------------------------------

// What the loop reads of a running worker's stream.
struct StreamView {
  StreamState state = StreamState::Idle;
  bool is_live = false;
  double position_secs = 0.0;             // seconds
  std::optional<double> duration_secs{};  // seconds; none while unknown
  bool idle() const { return state == StreamState::Idle; }
  // Resolving, buffering and playing count as playing.
  bool playing() const {
    return state == StreamState::Resolving || state == StreamState::Buffering ||
           state == StreamState::Playing;
  }
  bool paused() const { return state == StreamState::Paused; }
};

// What the loop calls on video playback; each call is given the shared state's worker handle,
// null while no worker runs. Tests of the loop bring their own. Loop thread only.
class VideoPlayback {
 public:
  using Worker = std::shared_ptr<VideoWorkerHandle>;
  virtual ~VideoPlayback() = default;
  // The worker's stream, none without a worker.
  virtual std::optional<StreamView> stream(const Worker& worker) const = 0;
  // Nothing without a worker.
  virtual void send(const Worker& worker, VideoCommand command) = 0;
  // Takes the worker's frames off the renderer's path and stops its playback; the worker stays,
  // idle. Nothing without a worker.
  virtual void stop(const Worker& worker) = 0;
  // A new worker with both helper tools and the test-only resolve overrides.
  virtual Worker spawn(const std::filesystem::path& ytdlp, const std::filesystem::path& ffmpeg,
                       const std::vector<std::string>& resolve_overrides) = 0;
  // The newest frame, taken out of the worker's slot; none without a worker or a new frame.
  virtual SharedFrame take_frame(const Worker& worker) = 0;
  // The message of a playback that failed (its pass ended in an error); none otherwise.
  virtual std::optional<std::string> failure(const Worker& worker) const = 0;
};

// The build's video playback (one object for the whole process).
VideoPlayback& video_playback();

}  // namespace ostrel::video_stream

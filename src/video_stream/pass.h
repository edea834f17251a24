// What the local and the remote playback passes share once their source is probed: starting the
// decoder with its error reader, sound and frame reader; the loop of commands and presentation
// turns; the paused wait; and the end of the pass. A pass differs only in how it seeks.
// Worker thread.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "video_stream/pipeline.h"
#include "video_stream/video_stream.h"

namespace ostrel::video_stream {

// Whether a pass starting at `offset` continues a video that is showing pictures (a seek while
// playing or paused): it then keeps the video's title and starts with its first frame.
bool continues_playback(const StatusCell& status, double offset);

// Where a pass starts (the offset made finite and not negative) and whether it continues the
// playback that shows.
struct PassStart {
  double offset = 0.0;
  bool continuation = false;
};

// The status at the start of a pass: the error and the sound cleared and the file to seek in set;
// then `source` sees the status as the last pass left it and sets what the source itself knows
// (its address, its title); then a continuation moves the position, and a fresh start shows
// Resolving with the picture, the rate and the length unknown, a 360 video until probed.
PassStart open_pass_status(const StatusCell& status, double start_offset_secs,
                           const std::optional<std::string>& local_file,
                           const std::function<void(VideoStatus&, bool continuation)>& source);

// The decoder's arguments for a pass: hardware decoding when ffmpeg offers it, the thread count
// of this machine, the start offset, the filter, the rate cap, and the pipe layout that suits
// the source's own picture format (`source_pixel_format` as ffprobe names it; see
// decoder_picture_format).
tool_args::LocalDecoder pass_decoder_args(
    const std::filesystem::path& ffmpeg, double offset, const std::optional<std::string>& filter,
    std::optional<float> cap, const std::optional<std::string>& source_pixel_format = std::nullopt);

// Why a video whose decoder reached its end stopped short of its known length, when the decoder
// said why (the server went away, the file is cut): "Video stream interrupted at {} of {} s: {}".
// None for a normal end, a live stream or an unknown length. A decoder ended by a signal
// (`decoder_signal`, "ffmpeg decoder ended by signal 9 (SIGKILL)") never finished the video,
// so its end is an interruption wherever it came, and the signal is the reason given.
std::optional<std::string> interrupted_end(const StatusCell& status,
                                           const Guarded<std::string>& decoder_errors,
                                           const std::optional<std::string>& decoder_signal = std::nullopt);

enum class PassOutcome { Running, Stopped, Ended, Redirect };

// What the decoder of a pass is started with.
struct DecoderLaunch {
  const tool_args::MediaInput& input;
  tool_args::LocalDecoder args;            // the offset, filter, rate cap, threads and hardware decoding
  FrameShape shape;                        // the decoded picture (its pipe layout is args.output)
  float fps = 30.0f;                       // the decoded rate (the cap)
  bool resume = false;                     // a continuation: playback starts with the first frame
  std::optional<std::string> audio_input;  // none plays silently
};

class PlaybackPass {
 public:
  PlaybackPass(const WorkerSetup& setup, const WorkerCells& cells, VideoCommandChannel::Receiver& commands)
      : setup_(setup), cells_(cells), commands_(commands) {}
  virtual ~PlaybackPass() = default;
  PlaybackPass(const PlaybackPass&) = delete;
  PlaybackPass& operator=(const PlaybackPass&) = delete;

  // Starts ffmpeg, its error reader, the sound, the speed and volume last set, and the frame
  // reader. The error is "ffmpeg failed to launch: {}" (the pass has then set nothing else).
  [[nodiscard]] expected<void, std::string> start(const DecoderLaunch& launch);
  // The loop until the pass ends: commands, then one presentation turn, each turn.
  void run();
  // Stops the clock, hands the decoder and sound to a background stop and clears the frames.
  void tear_down();
  // The end by outcome: Idle after Stop, the redirect, or Ended with the frame counts logged as
  // "{ended_label} ({} frames)".
  std::optional<PlaybackRedirect> result(std::string_view ended_label);
  // Starts the pass and runs it to its end, torn down; false, with the error in the status, when
  // the decoder could not start.
  bool play(const DecoderLaunch& launch) {
    if (auto started = start(launch); !started) {
      set_video_error(cells_.status, started.error());
      return false;
    }
    run();
    tear_down();
    return true;
  }

  PassOutcome outcome() const { return outcome_; }
  const std::optional<PlaybackRedirect>& redirect() const { return redirect_; }

 protected:
  // A seek target taken from the pending slot while playing or (paused) in the paused wait;
  // ends the pass with a redirect.
  virtual void seek_to(double target, bool paused) = 0;
  void end_with(PlaybackRedirect redirect);
  const WorkerSetup& setup_;
  const WorkerCells& cells_;

 private:
  bool handle(const VideoCommand& cmd);
  void handle_switch(const VideoCommand& cmd);
  void paused_wait();
  void set_volume(float v);
  void set_rate(float speed);
  std::optional<double> duration() const;
  // "ffmpeg decoder ended by signal N (SIGNAME)" once the decoder, whose output has closed, turns
  // out to have been ended by a signal nobody here sent; none after a normal exit.
  std::optional<std::string> decoder_signal();

  VideoCommandChannel::Receiver& commands_;
  DecoderPipeline pipeline_;
  PassOutcome outcome_ = PassOutcome::Running;
  std::optional<PlaybackRedirect> redirect_;
  double start_offset_ = 0.0;  // seconds into the video the decoder started at
};

// Whether a decoder that started `offset` seconds into a video of `duration` seconds and gave no
// picture simply found the video's end: a start in its last second, where there may be no
// frame left to decode.
bool starts_at_the_end(double offset, std::optional<double> duration);

}  // namespace ostrel::video_stream

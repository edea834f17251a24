// The decoder pipeline between an ffmpeg child writing raw NV12 pictures and the frame the
// renderer draws: the frame reader, the bounded frame channel and the pass's queue, the
// buffering gate, pacing on the media clock, the hand-over into the latest-frame slot, the
// decoder's error output, speed changes, the scale filter, and the tear-down off the worker
// thread. Shared by the local and the remote playback passes; worker thread unless noted.
#pragma once
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/process.h"
#include "tool_args/tool_args.h"
#include "video_stream/audio.h"
#include "video_stream/video_stream.h"

namespace ostrel::video_stream {

using FrameChannel = Channel<SharedFrame>;
inline constexpr std::size_t kFrameChannelCapacity = 20;
inline constexpr std::size_t kFrameQueueCapacity = 20;
// The decoder's standard output is asked for at least this much pipe buffer (a whole frame
// where the system allows it), so that one large read takes a big part of a frame.
inline constexpr std::size_t kDecoderPipeBytes = std::size_t{1} << 20;
// Returned frame blocks a reader keeps for its next pictures; more are let go.
inline constexpr std::size_t kSpareFrameBlocks = 3;
// The decoder's standard error kept for the failure message (its end explains it best).
inline constexpr std::size_t kStderrTailBytes = 64 * 1024;

// The size and shader parameters every frame of a pass carries, and how the decoder lays the
// pictures out in the pipe (the frames are NV12 either way).
struct FrameShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float uv_u_offset = 0.0f;
  std::uint32_t projection_type = 0;
  std::uint32_t stereo_mode = 0;
  tool_args::RawPictureFormat pipe_format = tool_args::RawPictureFormat::Nv12;
  std::size_t frame_bytes() const { return std::size_t{width} * height * 3 / 2; }
};

// The pipe buffer asked for a decoder whose frames have `frame_bytes` bytes.
std::size_t decoder_pipe_bytes(std::size_t frame_bytes);

// The layout a decoder writes its pictures in. ffmpeg's conversion to NV12 runs on its one
// output thread, which also copies every picture twice more on its way to the pipe, and so it
// holds the whole decoder back. Where the conversion would only interleave the chroma planes
// (the source decodes to planar 4:2:0 "yuv420p", no proven hardware decoder hands over frames
// of its own NV12, and no filter step resamples the picture: only crop and v360), the decoder
// writes that planar form and the frame reader interleaves it on its own thread, byte for byte
// what ffmpeg would have made. NV12 from ffmpeg otherwise. (Should "-hwaccel auto" find a
// device after all, ffmpeg splits its NV12 into planes, which the reader joins again: the
// same bytes, for a little more work in ffmpeg.)
tool_args::RawPictureFormat decoder_picture_format(const std::optional<std::string>& source_pixel_format,
                                                   const std::optional<std::string>& filter,
                                                   bool hardware_decoding);

// The Cb and Cr samples of one planar picture's chroma, in NV12 order (Cb, Cr of each place in
// turn) at `nv12_chroma`, which holds 2 x cb.size() bytes; cr is as long as cb.
void interleave_chroma(std::span<const std::uint8_t> cb, std::span<const std::uint8_t> cr,
                       std::uint8_t* nv12_chroma);

// Blocks of one frame size that come back when the last holder of a frame lets it go, so that
// a playing video does not allocate and fault in a new picture's memory for every frame. The
// most recently returned block is handed out first (it is the likeliest still in the cache).
// Any thread.
class FrameBlockPool : public std::enable_shared_from_this<FrameBlockPool> {
  struct Private {
    explicit Private() = default;
  };

 public:
  static std::shared_ptr<FrameBlockPool> create(std::size_t block_bytes,
                                                std::size_t spare = kSpareFrameBlocks);
  FrameBlockPool(Private, std::size_t block_bytes, std::size_t spare)
      : block_bytes_(block_bytes), spare_(spare) {}

  std::size_t block_bytes() const { return block_bytes_; }
  // A returned block, else a new one; its bytes are whatever they were (the reader overwrites
  // them all).
  std::unique_ptr<std::uint8_t[]> take();
  // A shared frame owning `frame`, whose block comes back here when the frame is released.
  SharedFrame share(std::unique_ptr<VideoFrame> frame);
  std::size_t spare_count() const;

 private:
  void give_back(std::unique_ptr<std::uint8_t[]> block);

  std::size_t block_bytes_;
  std::size_t spare_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;  // newest last
};

// Frame reader thread body: cuts the pipe into frames of the shape's size (NV12, interleaved
// here from a planar pipe layout), timed start offset + index / max(fps, 1), and sends them
// (waiting while the channel is full). The pipe is read through a relay (see
// platform::RelayedPipeReader) so that the decoder's writes never wait for this thread's
// copies. Ends at the end of the stream, on a short read or a read error, or when the receiver
// is gone.
void read_raw_frames(FrameChannel::Sender tx, platform::PipeReader pipe, double start_offset_secs, float fps,
                     FrameShape shape);
// Standard-error thread body: reads the decoder's error output to its end (its last bytes
// kept), then stores it as text in `capture`.
void drain_child_stderr(Guarded<std::string> capture, platform::PipeReader pipe);
// Why a decoder ended without pictures: the last line of its error output, or
// "ffmpeg exited before producing any video frames" when it wrote nothing (yet).
std::string check_decoder_started(const Guarded<std::string>& capture);

// What a pass owns while its decoder runs.
struct DecoderPipeline {
  std::optional<platform::ChildProcess> decoder;
  FrameChannel::Receiver frame_rx;
  Guarded<std::string> stderr_capture = Guarded<std::string>::make();
  std::unique_ptr<AudioPlayback> audio;
  // What the instants of the pacing clock are read from.
  std::shared_ptr<PaceClock> pace = steady_pace_clock();
  std::deque<SharedFrame> frame_queue;  // oldest first, at most kFrameQueueCapacity
  SharedFrame held_frame;               // taken for presentation, not due yet
  std::optional<PlaybackClock> clock;   // the private pacing clock
  double rate = 1.0;                    // 0.25..4
  bool resume = false;                  // the pass continues a video that already showed pictures
  float fps = 0.0f;                     // output frame rate
  std::uint64_t frames_received = 0;
  std::uint64_t frames_presented = 0;  // the preview included
  std::uint64_t frames_skipped = 0;    // dropped as late
};

enum class TurnOutcome { Continue, EndOfMedia, DecoderFailure };
struct TurnResult {
  TurnOutcome outcome = TurnOutcome::Continue;
  // An early frame: how long the pass may wait for a command before the next turn.
  std::optional<std::chrono::nanoseconds> idle_for;
};

// One turn of the presentation loop: intake, the buffering gate or one presentation. Waits at
// most 10 ms for a frame; an early frame is left held with idle_for set instead of sleeping.
TurnResult presentation_turn(DecoderPipeline& pipeline, const WorkerCells& cells);

// Changes the speed of a running pass: re-anchors the clocks at the current position (read
// from `pace`), tells the sound and stores the rate; logs "Video playback rate set to {:.2}x".
void set_playback_rate(float speed, double& rate, std::optional<PlaybackClock>& clock,
                       const ClockSlot& playback_clock, AudioPlayback* audio, const StatusCell& status,
                       PaceClock& pace);

// Ends the decoder and the sound on a thread of their own; returns at once.
void drop_pipeline_in_background(std::optional<platform::ChildProcess> decoder,
                                 std::unique_ptr<AudioPlayback> audio);

// The `-vf` text that brings a source of width x height to exactly target_width x
// target_height: `base` alone when the sizes already agree, else `base` followed by a scale.
// Odd sizes count as different, so that every decoded picture is exactly the target size and
// the frame reader never cuts the pipe misaligned.
std::optional<std::string> append_scale_filter(const std::optional<std::string>& base, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t target_width,
                                               std::uint32_t target_height);

}  // namespace ostrel::video_stream

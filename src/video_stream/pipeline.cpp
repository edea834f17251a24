#include "video_stream/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "util/byte_tail.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/utf8.h"
#include "video_stream/log_target.h"

namespace ostrel::video_stream {

namespace {

constexpr auto kFrameWait = std::chrono::milliseconds(10);
constexpr auto kMaxEarlyWait = std::chrono::milliseconds(33);
// How long a decoder gets to end after the polite stop before it is killed.
constexpr auto kDecoderStopGrace = std::chrono::seconds(5);

double seconds_since(MediaClock::time_point from, MediaClock::time_point to) {
  return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

double clock_position(const PlaybackClock& clock, MediaClock::time_point now, double rate) {
  return clock.position_secs + seconds_since(clock.anchor, now) * rate;
}

// Milliseconds of queued pictures at `fps`, saturating.
std::uint64_t buffered_ms(std::size_t frames, float fps) {
  const double ms = static_cast<double>(frames) / std::max(static_cast<double>(fps), 1.0) * 1000.0;
  if (!(ms > 0.0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

void anchor_clock(DecoderPipeline& p, const WorkerCells& cells, double position) {
  p.clock = PlaybackClock{p.pace->now(), position};
  cells.playback_clock.with_write([&](std::optional<PlaybackClock>& c) { c = p.clock; });
  if (p.audio) p.audio->play();
}

// True when the channel ended (no sender left, nothing queued).
bool take_available(DecoderPipeline& p) {
  while (p.frame_queue.size() < kFrameQueueCapacity) {
    auto frame = p.frame_rx.try_recv();
    if (!frame) break;
    p.frame_queue.push_back(std::move(*frame));
    ++p.frames_received;
  }
  return p.frame_rx.closed();
}

TurnResult buffering_gate(DecoderPipeline& p, const WorkerCells& cells, bool decoder_done, bool& start_now) {
  const std::uint64_t ms = buffered_ms(p.frame_queue.size(), p.fps);
  const bool start = cells.status.with_write([&](VideoStatus& s) {
    const double fill = std::min(
        static_cast<double>(ms) / static_cast<double>(std::max<std::uint64_t>(s.buffer_target_ms, 1)), 1.0);
    // A seek's pass keeps its progress complete: the picture it replaces stays up meanwhile.
    s.resolve_progress = p.resume ? 1.0f : static_cast<float>(0.9 + 0.1 * fill);
    const bool go = ms >= s.buffer_target_ms || p.frame_queue.size() >= kFrameQueueCapacity ||
                    (!p.frame_queue.empty() && (p.resume || decoder_done));
    if (go) {
      s.state = StreamState::Playing;
      s.resolve_progress = 1.0f;
    }
    return go;
  });
  if (start) {
    log::info(kTarget, "Buffer full ({} frames, ~{}ms) — playback started", p.frame_queue.size(), ms);
    if (!p.frame_queue.empty())
      anchor_clock(p, cells, p.frame_queue.front()->pts_secs);
    else if (p.audio)
      p.audio->play();
    start_now = true;
    return {};
  }
  if (decoder_done) return {TurnOutcome::DecoderFailure, std::nullopt};
  if (!p.frame_queue.empty() && p.frames_presented == 0) {
    // The first picture is shown once while the buffer fills; it stays queued.
    cells.latest_frame.with_write([&](SharedFrame& slot) { slot = p.frame_queue.front(); });
    p.frames_presented = 1;
  }
  // Waiting for the decoder: the next picture ends the wait.
  if (auto frame = p.frame_rx.recv_for(kFrameWait)) {
    p.frame_queue.push_back(std::move(*frame));
    ++p.frames_received;
  }
  return {};
}

}  // namespace

// ---- Reader threads ------------------------------------------------------------------------------

std::size_t decoder_pipe_bytes(std::size_t frame_bytes) { return std::max(kDecoderPipeBytes, frame_bytes); }

std::shared_ptr<FrameBlockPool> FrameBlockPool::create(std::size_t block_bytes, std::size_t spare) {
  return std::make_shared<FrameBlockPool>(Private{}, block_bytes, spare);
}

std::unique_ptr<std::uint8_t[]> FrameBlockPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!blocks_.empty()) {
      auto block = std::move(blocks_.back());
      blocks_.pop_back();
      return block;
    }
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(block_bytes_);
}

void FrameBlockPool::give_back(std::unique_ptr<std::uint8_t[]> block) {
  if (!block) return;
  std::lock_guard lock(mutex_);
  if (blocks_.size() < spare_) blocks_.push_back(std::move(block));
}

std::size_t FrameBlockPool::spare_count() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

SharedFrame FrameBlockPool::share(std::unique_ptr<VideoFrame> frame) {
  // Each frame keeps the pool alive, so that its block can always go back; the spare blocks go
  // with the last frame of a pass.
  return std::shared_ptr<VideoFrame>(frame.release(), [pool = shared_from_this()](VideoFrame* f) {
    if (f->size == pool->block_bytes_) pool->give_back(std::move(f->bytes));
    delete f;
  });
}

tool_args::RawPictureFormat decoder_picture_format(const std::optional<std::string>& source_pixel_format,
                                                   const std::optional<std::string>& filter,
                                                   bool hardware_decoding) {
  using tool_args::RawPictureFormat;
  if (hardware_decoding || source_pixel_format != "yuv420p") return RawPictureFormat::Nv12;
  std::string_view rest = filter ? std::string_view(*filter) : std::string_view{};
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view step = rest.substr(0, comma);
    const std::string_view name = step.substr(0, step.find('='));
    // Both move or sample each plane alike in either layout; scale, for one, does not.
    if (name != "crop" && name != "v360") return RawPictureFormat::Nv12;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    if (rest.empty()) return RawPictureFormat::Nv12;  // a trailing comma: not a chain read here
  }
  return RawPictureFormat::Yuv420p;
}

void interleave_chroma(std::span<const std::uint8_t> cb, std::span<const std::uint8_t> cr,
                       std::uint8_t* nv12_chroma) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= cb.size(); i += 16) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb.data() + i));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(nv12_chroma + 2 * i), _mm_unpacklo_epi8(u, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(nv12_chroma + 2 * i + 16), _mm_unpackhi_epi8(u, v));
  }
#endif
  for (; i < cb.size(); ++i) {
    nv12_chroma[2 * i] = cb[i];
    nv12_chroma[2 * i + 1] = cr[i];
  }
}

namespace {

// The Cr plane arrives after the whole Cb plane: it is read in pieces this large, each
// interleaved with its part of the Cb plane at once, so that only the Cb plane waits whole.
constexpr std::size_t kCrPieceBytes = 64 * 1024;

// Reads one picture of `shape` from the pipe into `nv12` (frame_bytes of the shape), in NV12
// whatever the pipe's layout; `staging` holds a planar picture's Cb plane and a Cr piece.
bool read_picture(platform::RelayedPipeReader& pipe, const FrameShape& shape, std::uint8_t* nv12,
                  std::vector<std::uint8_t>& staging) {
  const std::size_t frame_bytes = shape.frame_bytes();
  if (shape.pipe_format == tool_args::RawPictureFormat::Nv12) return pipe.read_exact({nv12, frame_bytes});
  const std::size_t luma = std::size_t{shape.width} * shape.height;
  const std::size_t plane = (frame_bytes - luma) / 2;
  staging.resize(plane + std::min(kCrPieceBytes, plane));
  const std::span<std::uint8_t> cb(staging.data(), plane);
  const std::span<std::uint8_t> cr_piece(staging.data() + plane, staging.size() - plane);
  // The luma plane goes straight into the frame's block.
  if (!pipe.read_exact({nv12, luma}) || !pipe.read_exact(cb)) return false;
  for (std::size_t done = 0; done < plane;) {
    const std::size_t n = std::min(cr_piece.size(), plane - done);
    if (!pipe.read_exact(cr_piece.first(n))) return false;
    interleave_chroma(cb.subspan(done, n), cr_piece.first(n), nv12 + luma + 2 * done);
    done += n;
  }
  return true;
}

}  // namespace

void read_raw_frames(FrameChannel::Sender tx, platform::PipeReader source, double start_offset_secs,
                     float fps, FrameShape shape) {
  const std::size_t frame_bytes = shape.frame_bytes();
  if (frame_bytes == 0) return;
  const double step = 1.0 / std::max(static_cast<double>(fps), 1.0);
  const auto pool = FrameBlockPool::create(frame_bytes);
  platform::RelayedPipeReader pipe(std::move(source));
  std::vector<std::uint8_t> staging;
  for (std::uint64_t index = 0;; ++index) {
    // Read straight into the frame's own block, one the renderer has let go where there is one:
    // the bytes are never copied again on their way to the renderer, and no picture's memory
    // is allocated anew while a video plays.
    auto bytes = pool->take();
    if (!read_picture(pipe, shape, bytes.get(), staging)) break;
    auto frame = std::make_unique<VideoFrame>();
    frame->bytes = std::move(bytes);
    frame->size = frame_bytes;
    frame->pts_secs = start_offset_secs + static_cast<double>(index) * step;
    frame->width = shape.width;
    frame->height = shape.height;
    frame->uv_u_offset = shape.uv_u_offset;
    frame->projection_type = shape.projection_type;
    frame->stereo_mode = shape.stereo_mode;
    if (!tx.send(pool->share(std::move(frame)))) break;
  }
  pipe.close();
}

void drain_child_stderr(Guarded<std::string> capture, platform::PipeReader pipe) {
  util::ByteTail tail(kStderrTailBytes);
  std::uint8_t buffer[8192];
  for (;;) {
    auto r = pipe.read_some(buffer);
    if (!r || *r == 0) break;
    tail.append(std::string_view(reinterpret_cast<const char*>(buffer), *r));
  }
  pipe.close();
  std::string text = util::lossy_utf8(tail.take());
  capture.with_write([&](std::string& c) { c = std::move(text); });
}

std::string check_decoder_started(const Guarded<std::string>& capture) {
  const std::string text = capture.with_write([](const std::string& c) { return c; });
  auto trim = [](std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return std::string_view{};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
  };
  std::string_view rest = trim(text);
  if (rest.empty()) return "ffmpeg exited before producing any video frames";
  // The last line that says something: ffmpeg's "Last message repeated N times" says only that
  // the line before it came again.
  for (;;) {
    const auto nl = rest.rfind('\n');
    const std::string_view line = trim(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    if (nl == std::string_view::npos || !line.starts_with("Last message repeated")) return std::string(line);
    rest = trim(rest.substr(0, nl));
  }
}

// ---- Presentation ----------------------------------------------------------------------------------

TurnResult presentation_turn(DecoderPipeline& p, const WorkerCells& cells) {
  const bool decoder_done = take_available(p);
  const StreamState state = cells.status.with_read([](const VideoStatus& s) { return s.state; });
  if (state == StreamState::Buffering) {
    bool started = false;
    TurnResult gate = buffering_gate(p, cells, decoder_done, started);
    if (!started) return gate;
  }

  SharedFrame frame = std::move(p.held_frame);
  if (!frame && !p.frame_queue.empty()) {
    frame = std::move(p.frame_queue.front());
    p.frame_queue.pop_front();
  }
  if (!frame) {
    if (auto next = p.frame_rx.recv_for(kFrameWait)) {
      frame = std::move(*next);
      ++p.frames_received;
    } else if (p.frame_rx.closed()) {
      return {p.frames_presented == 0 ? TurnOutcome::DecoderFailure : TurnOutcome::EndOfMedia, std::nullopt};
    } else {
      return {};
    }
  }

  if (!p.clock) anchor_clock(p, cells, frame->pts_secs);
  const auto now = p.pace->now();
  const double position = clock_position(*p.clock, now, p.rate);
  if (frame->pts_secs > position) {
    const double wall = (frame->pts_secs - position) / std::max(p.rate, 0.25);
    const auto until_due =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wall));
    p.pace->picture_due(now + until_due);
    const auto wait = std::min<std::chrono::nanoseconds>(until_due, kMaxEarlyWait);
    p.held_frame = std::move(frame);
    return {TurnOutcome::Continue, wait};
  }
  if (frame->pts_secs < position - 0.1 && !p.frame_queue.empty()) {
    ++p.frames_skipped;
    return {};
  }

  const double pts = frame->pts_secs;
  cells.latest_frame.with_write([&](SharedFrame& slot) { slot = frame; });
  cells.playback_clock.with_write([&](std::optional<PlaybackClock>& c) { c = PlaybackClock{now, pts}; });
  cells.frame_buffer.with_write([&](std::vector<SharedFrame>& buffer) {
    buffer.clear();
    buffer.push_back(std::move(frame));
  });
  ++p.frames_presented;
  cells.status.with_write([&](VideoStatus& s) { s.position_secs = pts; });
  return {};
}

// ---- Speed and tear-down ------------------------------------------------------------------------------

void set_playback_rate(float speed, double& rate, std::optional<PlaybackClock>& clock,
                       const ClockSlot& playback_clock, AudioPlayback* audio, const StatusCell& status,
                       PaceClock& pace) {
  const double next = std::isnan(speed) ? 1.0 : std::clamp(static_cast<double>(speed), 0.25, 4.0);
  if (clock) {
    const auto now = pace.now();
    clock = PlaybackClock{now, clock_position(*clock, now, rate)};
    playback_clock.with_write([&](std::optional<PlaybackClock>& c) { c = clock; });
  }
  rate = next;
  if (audio) audio->set_speed(next);
  status.with_write([&](VideoStatus& s) { s.playback_rate = static_cast<float>(next); });
  log::info(kTarget, "Video playback rate set to {:.2f}x", next);
}

void drop_pipeline_in_background(std::optional<platform::ChildProcess> decoder,
                                 std::unique_ptr<AudioPlayback> audio) {
  if (!decoder && !audio) return;
  spawn_thread("video-drop", [decoder = std::move(decoder), audio = std::move(audio)]() mutable {
    if (audio) {
      audio->stop();
      audio.reset();
    }
    if (!decoder) return;
    decoder->terminate();
    if (!decoder->wait_for(kDecoderStopGrace)) {
      decoder->kill();
      (void)decoder->wait_for(std::chrono::hours(1));
    }
  }).detach();
}

// ---- Filters
// ------------------------------------------------------------------------------------------------

std::optional<std::string> append_scale_filter(const std::optional<std::string>& base, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t target_width,
                                               std::uint32_t target_height) {
  if (width == target_width && height == target_height) return base;
  auto lifted = [](std::uint32_t v) { return v < 3 ? 2u : v; };
  auto even = [&](std::uint32_t v) { return lifted(v) & ~1u; };
  // Only the odd last row or column is over: cutting it keeps every other pixel where it was.
  const bool crop_only = width >= target_width && height >= target_height && even(width) == target_width &&
                         even(height) == target_height && width >= 3 && height >= 3;
  const std::string step = crop_only ? fmt::format("crop={}:{}:0:0", target_width, target_height)
                                     : fmt::format("scale={}:{}:flags=bicubic", target_width, target_height);
  if (!base || base->empty()) return step;
  return *base + "," + step;
}

}  // namespace ostrel::video_stream

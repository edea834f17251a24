// Sections: the seek branches; the pass start (status, resolve, probes, projection, disk copy,
// decoder); the loop and the end.
#include "video_stream/remote_playback.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/diagnostics.h"
#include "json/json.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/utf8.h"
#include "video_stream/disk_buffer.h"
#include "video_stream/hwaccel.h"
#include "video_stream/local_playback.h"
#include "video_stream/local_projection.h"
#include "video_stream/log_target.h"
#include "video_stream/pass.h"
#include "video_stream/probe.h"
#include "video_stream/projection.h"
#include "video_stream/ytdlp.h"

namespace ostrel::video_stream {

namespace {

void seek_event(std::string_view event, nlohmann::json details) {
  diagnostics::record_diagnostic_event("video.seek", event, std::move(details));
}

// A remote pass seeks in the finished disk copy when there is one, in the file the address
// names when it is one, and otherwise by resolving the address again at the target.
class RemotePass final : public PlaybackPass {
 public:
  RemotePass(const WorkerSetup& setup, const WorkerCells& cells, VideoCommandChannel::Receiver& commands,
             const std::string& address)
      : PlaybackPass(setup, cells, commands), address_(address) {}

 private:
  void seek_to(double target, bool paused) override {
    seek_event(paused ? "paused_stream_seek_received" : "stream_pass_seek_received",
               {{"target_seconds", json::f64_value(target)}, {"source_url", address_}});
    if (auto copy = seek_in_disk_buffer(cells_.status, address_, target)) {
      // A newer target that came in meanwhile wins.
      if (auto newer = take_pending_seek(cells_.pending_seek)) target = *newer;
      clear_frames(cells_.latest_frame, cells_.frame_buffer);
      log::info(kTarget, "Seeking via cached compressed disk buffer: {}", *copy);
      const double start = std::max(target, 0.0);
      seek_event(paused ? "paused_stream_redirect_cached_temp" : "stream_pass_redirect_cached_temp",
                 {{"target_seconds", json::f64_value(start)}, {"temp_path", *copy}});
      end_with({*copy, start, true});
      return;
    }
    if (entry_exists(address_)) {
      clear_frames(cells_.latest_frame, cells_.frame_buffer);
      seek_event(paused ? "paused_stream_redirect_existing_local" : "stream_pass_redirect_existing_local",
                 {{"target_seconds", json::f64_value(target)}, {"path", address_}});
      end_with({address_, target, true});
      return;
    }
    clear_frames(cells_.latest_frame, cells_.frame_buffer);
    if (paused) {
      log::info(kTarget, "Seeking paused remote stream to {:.2f}s via fresh stream resolve", target);
    } else {
      log::info(kTarget, "Seeking remote stream to {:.2f}s via fresh stream resolve", target);
      seek_event("stream_pass_redirect_remote_resolve",
                 {{"target_seconds", json::f64_value(target)}, {"url", address_}});
    }
    end_with({address_, target, false});
  }
  const std::string& address_;
};

// Resolves the address through the egress filter and checks every address it gave; the metadata
// is then asked for beside playback. None, with the error in the status, when it fails.
std::optional<ResolvedStream> resolve_checked(const WorkerSetup& setup, const std::string& address,
                                              const util::EgressSession& egress, const WorkerCells& cells) {
  const StatusCell& status = cells.status;
  const auto resolved = resolve_stream_url(setup.ytdlp, address, egress.proxy_url());
  if (!resolved) {
    set_video_error(status, stream_failure(egress, "yt-dlp failed to resolve stream"));
    return std::nullopt;
  }
  if (auto allowed = check_stream_addresses(*resolved, setup.resolve_overrides); !allowed) {
    set_video_error(status, allowed.error());
    return std::nullopt;
  }
  status.with_write([](VideoStatus& s) { s.resolve_progress = 0.4f; });
  log::info(kTarget, "Stream URL resolved ({}…){} [format_note: {}, format_id: {}, stereo_layout: {}]",
            utf8_prefix(resolved->video_url, 60), resolved->audio_url ? " + audio" : "",
            debug_optional(resolved->format_note), json::text::debug_quoted(resolved->format_id),
            debug_optional(resolved->stereo_layout));
  cells.jobs->start("video-metadata", [ytdlp = setup.ytdlp, address, status,
                                       overrides = setup.resolve_overrides](std::stop_token stop) {
    probe_ytdlp_metadata(ytdlp, address, status, overrides, kYtdlpQueryTimeLimit, std::move(stop));
  });
  return resolved;
}

// What the probes found of a resolved stream: its picture (a default one when the probe could
// not read it, and why), the format its decoder makes, the rate it is decoded at and its
// projection.
struct ProbedStream {
  StreamGeometry geometry;
  std::optional<std::string> unreadable;
  std::optional<std::string> pixel_format;
  float cap = 30.0f;
  bool capped = false;
  VideoProjection projection = VideoProjection::FlatUnknown;
  std::optional<std::string> projection_id;
};

ProbedStream probe_resolved_stream(const std::filesystem::path& ffprobe, const ResolvedStream& resolved,
                                   const StatusCell& status) {
  ProbedStream out;
  StreamGeometry& geometry = out.geometry;
  if (auto probed = probe_stream_geometry(ffprobe, resolved.video_url)) {
    geometry = *probed;
  } else {
    log::warn(kTarget, "ffprobe failed ({}), defaulting to 3840×1920@30fps", probed.error());
    out.unreadable = probed.error();
    geometry = StreamGeometry{};
  }
  out.cap = std::min(geometry.fps, 30.0f);
  out.capped = geometry.fps > out.cap + 0.01f;
  if (out.capped)
    log::info(kTarget,
              "Capping decoded stream output from {:.2f}fps to {:.2f}fps to reduce raw frame bandwidth",
              geometry.fps, out.cap);
  status.with_write([](VideoStatus& s) { s.resolve_progress = 0.55f; });
  const StreamDetails details = probe_stream_details(ffprobe, resolved.video_url);
  const ProjectionSideData& side = details.side;
  out.pixel_format = details.pixel_format;
  status.with_write([](VideoStatus& s) { s.resolve_progress = 0.7f; });
  out.projection = classify_projection(resolved.format_note, resolved.format_id, resolved.stereo_layout,
                                       side.projection, side.stereo, geometry.width, geometry.height);
  log::info(
      kTarget,
      "Projection classified as {} ({}x{}, format_note={}, stereo_layout={}, side_data={}, stereo3d={})",
      projection_name(out.projection), geometry.width, geometry.height, debug_optional(resolved.format_note),
      debug_optional(resolved.stereo_layout), debug_optional(side.projection), debug_optional(side.stereo));
  if (auto id = projection_text_id(out.projection)) out.projection_id = std::string(*id);
  return out;
}

}  // namespace

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t len = std::max<std::size_t>(util::utf8_sequence_length(text, end), 1);
    if (end + len > max_bytes) break;
    end += len;
  }
  return std::string(text.substr(0, end));
}

std::optional<PlaybackRedirect> play_remote_stream(const WorkerSetup& setup, const std::string& address,
                                                   double start_offset_secs,
                                                   VideoCommandChannel::Receiver& commands,
                                                   const WorkerCells& cells) {
  // ---- 1-3. Continuation and status; a stream has no file of its own to seek in.
  const auto name_source = [&](VideoStatus& s, bool continuation) {
    const nlohmann::json target = json::f64_value(start_offset_secs);
    if (continuation) {
      seek_event("local_smooth_seek_branch", {{"target_seconds", target},
                                              {"source_url", address},
                                              {"current_state", stream_state_name(s.state)},
                                              {"width", s.width},
                                              {"height", s.height}});
      return;
    }
    seek_event("local_full_restart_branch", {{"target_seconds", target},
                                             {"source_url", address},
                                             {"previous_state", stream_state_name(s.state)}});
    s.webpage_url = address;
    s.title.reset();
    s.resolve_progress = 0.05f;
  };
  const auto [offset, continuation] =
      open_pass_status(cells.status, start_offset_secs, std::nullopt, name_source);
  // Neither yt-dlp nor ffmpeg is pointed at this machine's own services.
  if (auto allowed = check_stream_address(address, setup.resolve_overrides); !allowed) {
    set_video_error(cells.status, allowed.error());
    return std::nullopt;
  }
  // Every connection yt-dlp, ffprobe and ffmpeg make for this pass goes through the egress
  // filter, redirects included.
  auto egress = open_stream_egress(setup.resolve_overrides);
  if (!egress) {
    set_video_error(cells.status, egress.error());
    return std::nullopt;
  }
  const tool_args::EgressRoute route(egress->proxy_url());
  log::info(kTarget, "Resolving stream URL for: {}", address);

  // ---- 4-6. Resolve, and the metadata beside playback.
  const std::optional<ResolvedStream> resolved = resolve_checked(setup, address, *egress, cells);
  if (!resolved) return std::nullopt;

  // ---- 7-12. Probes and projection.
  const std::filesystem::path ffprobe = tool_args::ffprobe_path_for(setup.ffmpeg);
  const ProbedStream probed = probe_resolved_stream(ffprobe, *resolved, cells.status);
  const StreamGeometry& geometry = probed.geometry;
  const float cap = probed.cap;
  // A probe whose redirect the filter refused ends the pass with that refusal.
  if (egress->first_refusal()) {
    set_video_error(cells.status, stream_failure(*egress, ""));
    return std::nullopt;
  }

  // ---- 13. The disk copy, started even for a video refused below.
  start_disk_buffer(*cells.jobs,
                    DiskBufferJob{address, setup.ytdlp, setup.temp_dir, resolved->format_note,
                                  resolved->format_id, resolved->stereo_layout, probed.projection_id,
                                  cells.status, ffprobe, setup.resolve_overrides});

  // ---- 14-17. Output size and filter.
  const auto plan =
      local_decode_plan(probed.projection, geometry.width, geometry.height, DecodeSource::Stream);
  if (!plan) {
    // A stream that could not be read at all says so, rather than being taken for a flat video.
    set_video_error(
        cells.status,
        probed.unreadable
            ? fmt::format("Video stream could not be reached or read: ffprobe failed ({})",
                          *probed.unreadable)
            : std::string("MISSING_SPHERICAL_METADATA: video is not recognized as 360/spherical"));
    return std::nullopt;
  }
  auto input = tool_args::MediaInput::check(resolved->video_url);
  if (!input) {
    set_video_error(cells.status, input.error());
    return std::nullopt;
  }
  cells.status.with_write([&](VideoStatus& s) {
    s.is_360 = true;
    s.width = plan->width;
    s.height = plan->height;
    s.fps = cap;
    s.state = StreamState::Buffering;
    s.resolve_progress = continuation ? 1.0f : 0.9f;
  });

  // ---- 18-23. The decoder, its error output, the sound, speed, volume and the frame reader.
  const tool_args::LocalDecoder decoder =
      pass_decoder_args(setup.ffmpeg, offset, plan->filter,
                        probed.capped ? std::optional<float>(cap) : std::nullopt, probed.pixel_format);
  RemotePass pass(setup, cells, commands, address);
  // Separate formats bring their sound address; one combined format (a direct file address
  // among them) carries its sound in the video address itself, when it has any.
  std::optional<std::string> audio = resolved->audio_url;
  if (!audio && probe_has_audio_stream(ffprobe, resolved->video_url)) audio = resolved->video_url;
  const DecoderLaunch launch{*input, decoder,      FrameShape{plan->width, plan->height, 0.0f, 0, 0},
                             cap,    continuation, std::move(audio)};
  // ---- The loop and the end.
  if (!pass.play(launch)) return std::nullopt;
  if (egress->first_refusal()) {
    set_video_error(cells.status, stream_failure(*egress, ""));
    return std::nullopt;
  }
  return pass.result("Stream ended");
}

}  // namespace ostrel::video_stream

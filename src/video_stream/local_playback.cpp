// Sections: pass start (status, probes, projection, decoder); the pass loop and its commands;
// the end of the pass.
#include "video_stream/local_playback.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/diagnostics.h"
#include "platform/process.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/utf8.h"
#include "video_stream/hwaccel.h"
#include "video_stream/local_projection.h"
#include "video_stream/log_target.h"
#include "video_stream/pass.h"
#include "video_stream/pipeline.h"
#include "video_stream/probe.h"
#include "video_stream/ytdlp.h"

namespace ostrel::video_stream {

using tool_args::ffprobe_path_for;
using tool_args::MediaInput;

namespace {

// What the probes of one file decided. A seek starts its pass on the same file with what the
// last pass found: the three ffprobe runs (and, for a 2:1 file without projection metadata, up
// to eight sampled frames) otherwise come before the decoder at the target can even start. A
// file changed on disk since, or seen with other preload hints, is probed again.
struct ProbedFile {
  std::string path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  std::array<std::optional<std::string>, 4> hints{};  // format note, format id, stereo layout, projection
  StreamGeometry geometry;
  std::optional<std::string> pixel_format;  // what the decoder makes of the file ("yuv420p")
  LocalDecodePlan plan;
  std::optional<double> duration;  // seconds
  bool has_audio = false;          // the file holds a sound stream

  bool same_file(const ProbedFile& other) const {
    return path == other.path && size == other.size && modified == other.modified && hints == other.hints;
  }
};

// The file as it is on disk now, with the preload hints that apply to it; none when its size or
// time cannot be read (it is then probed by every pass).
std::optional<ProbedFile> file_identity(const std::string& path, const StatusCell& status) {
  ProbedFile file;
  file.path = path;
  std::error_code ec;
  file.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  file.modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  status.with_read([&](const VideoStatus& s) {
    if (s.temp_file_path && *s.temp_file_path == path)
      file.hints = {s.preload_format_note, s.preload_format_id, s.preload_stereo_layout,
                    s.preload_projection_hint};
  });
  return file;
}

// Pass-start steps 3-10: geometry, frame-rate cap line, side data, the projection with the
// preload hints of `file`, the decode plan and the duration. The error is the pass's failure.
expected<ProbedFile, std::string> probe_local_file(const std::filesystem::path& ffmpeg,
                                                   const MediaInput& input, ProbedFile file,
                                                   const StatusCell& status) {
  const std::filesystem::path ffprobe = ffprobe_path_for(ffmpeg);
  const std::string& path = file.path;
  if (auto probed = probe_stream_geometry(ffprobe, path))
    file.geometry = *probed;
  else
    log::warn(kTarget, "ffprobe failed ({})", probed.error());
  const float cap = std::min(file.geometry.fps, 30.0f);
  if (file.geometry.fps > cap + 0.01f)
    log::info(kTarget,
              "Capping decoded local output from {:.2f}fps to {:.2f}fps to reduce raw frame bandwidth",
              file.geometry.fps, cap);
  const StreamDetails details = probe_stream_details(ffprobe, path);
  const ProjectionSideData& side = details.side;
  file.pixel_format = details.pixel_format;

  LocalProjectionInputs choice;
  choice.ffmpeg = ffmpeg;
  choice.path = path;
  choice.width = file.geometry.width;
  choice.height = file.geometry.height;
  choice.side_data = side.projection;
  choice.stereo3d = side.stereo;
  // The hints are read again: a file whose identity could not be read has none recorded.
  status.with_read([&](const VideoStatus& s) {
    if (s.temp_file_path && *s.temp_file_path == path) {
      choice.format_note = s.preload_format_note;
      choice.format_id = s.preload_format_id;
      choice.stereo_layout = s.preload_stereo_layout;
      choice.projection_hint = s.preload_projection_hint;
    }
  });
  auto plan = local_decode_plan(choose_local_projection(choice), file.geometry.width, file.geometry.height);
  if (!plan)
    return unexpected(
        std::string("MISSING_SPHERICAL_METADATA: local video is not recognized as 360/spherical"));
  file.plan = std::move(*plan);
  file.duration = probe_media_duration(ffprobe, input);
  file.has_audio = probe_has_audio_stream(ffprobe, path);
  return file;
}

// A local pass seeks by starting again in its own file.
class LocalPass final : public PlaybackPass {
 public:
  LocalPass(const WorkerSetup& setup, const WorkerCells& cells, VideoCommandChannel::Receiver& commands,
            const std::string& path)
      : PlaybackPass(setup, cells, commands), path_(path) {}

 private:
  void seek_to(double target, bool paused) override {
    if (!paused)
      diagnostics::record_diagnostic_event("video.seek", "local_pass_seek_received",
                                           {{"path", path_}, {"target_seconds", json::f64_value(target)}});
    end_with({path_, target, true});
  }
  const std::string& path_;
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
  // ---- 1-2. Continuation and status.
  // The address a disk copy being replayed belongs to, when its title has still to be asked for.
  std::optional<std::string> untitled_stream;
  const auto name_source = [&](VideoStatus& s, bool continuation) {
    if (continuation) return;
    // A stream's disk copy keeps the stream's title, never the copy's file name: the title known
    // for the same address, else the one yt-dlp gives for it.
    const bool disk_copy = s.temp_source_url && s.temp_file_path && *s.temp_file_path == path;
    const bool titled = disk_copy && s.title && s.webpage_url == s.temp_source_url;
    if (disk_copy && !titled) untitled_stream = *s.temp_source_url;
    s.webpage_url = s.temp_source_url ? *s.temp_source_url : path;
    if (!titled) s.title = disk_copy ? std::nullopt : std::optional<std::string>(local_file_title(path));
  };
  const auto [offset, continuation] = open_pass_status(cells.status, start_offset_secs, path, name_source);

  auto input = MediaInput::check(path);
  if (!input) {
    set_video_error(cells.status, input.error());
    return std::nullopt;
  }
  if (untitled_stream && !setup.ytdlp.empty())
    cells.jobs->start(
        "video-metadata", [ytdlp = setup.ytdlp, address = *untitled_stream, status = cells.status,
                           overrides = setup.resolve_overrides](std::stop_token stop) {
          probe_ytdlp_metadata(ytdlp, address, status, overrides, kYtdlpQueryTimeLimit, std::move(stop));
        });

  // ---- 3-10. Probes, projection, filter and duration; a seek takes the last pass's.
  const std::optional<ProbedFile> identity = file_identity(path, cells.status);
  // The worker's last probed file (the worker is this thread).
  thread_local std::optional<ProbedFile> last_probed;
  std::optional<ProbedFile> fresh;
  const bool reuse = continuation && identity && last_probed && last_probed->same_file(*identity);
  if (!reuse) {
    last_probed.reset();
    ProbedFile unknown;
    unknown.path = path;
    auto probed = probe_local_file(setup.ffmpeg, *input, identity.value_or(unknown), cells.status);
    if (!probed) {
      set_video_error(cells.status, probed.error());
      return std::nullopt;
    }
    fresh = std::move(*probed);
    if (identity) last_probed = fresh;
  }
  const ProbedFile& file = reuse ? *last_probed : *fresh;
  const LocalDecodePlan& plan = file.plan;
  const float cap = std::min(file.geometry.fps, 30.0f);
  const bool capped = file.geometry.fps > cap + 0.01f;

  // ---- 11. The decoded geometry.
  cells.status.with_write([&](VideoStatus& s) {
    s.is_360 = true;
    s.width = plan.width;
    s.height = plan.height;
    s.fps = cap;
    if (file.duration) s.duration_secs = *file.duration;
    if (continuation) s.resolve_progress = 1.0f;
    s.state = StreamState::Buffering;
  });

  // ---- 12-13. The decoder.
  const tool_args::LocalDecoder decoder =
      pass_decoder_args(setup.ffmpeg, offset, plan.filter, capped ? std::optional<float>(cap) : std::nullopt,
                        file.pixel_format);
  LocalPass pass(setup, cells, commands, path);
  // The sound is started only for a file that has one, so that a silent video never counts as
  // having sound.
  std::optional<std::string> audio;
  if (file.has_audio) audio = path;
  DecoderLaunch launch{*input, decoder,      FrameShape{plan.width, plan.height, 0.0f, 0, 0},
                       cap,    continuation, std::move(audio)};
  if (!pass.play(launch)) return std::nullopt;

  // ---- End of the pass.
  if (pass.outcome() == PassOutcome::Redirect && pass.redirect()->next_source != path) {
    const bool is_copy = cells.status.with_read(
        [&](const VideoStatus& s) { return s.temp_file_path && *s.temp_file_path == path; });
    if (is_copy) cleanup_temp_file(cells.status);
  }
  return pass.result("Local stream ended");
}

}  // namespace ostrel::video_stream

// A finished download's job folder: which of yt-dlp's files holds the picture and which the
// sound (asked of ffprobe), their streams copied by ffmpeg into `merged_output.mp4` with the
// spherical metadata kept, and the file the registration then takes.
#include <utility>

#include <fmt/format.h>

#include "media_pipeline/log_target.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ostrel::media_pipeline {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMergedName = "merged_output.mp4";

bool is_merge_candidate(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = util::ascii_lower(name.substr(dot + 1));
  for (std::string_view e : {"mp4", "mkv", "avi", "mov", "m4a", "aac", "ogg", "mp3", "wav", "webm", "opus"})
    if (ext == e) return true;
  return false;
}

// The regular files of the folder in listing order; symbolic links and folders are left out.
expected<std::vector<fs::directory_entry>, std::string> regular_files(const fs::path& folder) {
  std::vector<fs::directory_entry> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return unexpected(platform::os_error_text(ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return unexpected(platform::os_error_text(ec.value()));
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    files.push_back(*it);
  }
  if (ec) return unexpected(platform::os_error_text(ec.value()));
  return files;
}

std::uintmax_t size_or_zero(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto size = entry.file_size(ec);
  return ec ? 0 : size;
}

struct Picked {
  fs::path path;
  std::uintmax_t size = 0;
};

void keep_larger(std::optional<Picked>& slot, const fs::path& path, std::uintmax_t size) {
  if (!slot || size > slot->size) slot = Picked{path, size};
}

}  // namespace

bool is_format_part(const fs::path& path) {
  std::string stem = path.filename().string();
  if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  const auto marker = stem.rfind(".f");
  if (marker == std::string::npos || marker + 2 >= stem.size()) return false;
  for (std::size_t i = marker + 2; i < stem.size(); ++i)
    if (stem[i] < '0' || stem[i] > '9') return false;
  return true;
}

std::optional<FileStreamKind> stamp_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  FileStreamKind file;
  file.path = path;
  file.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  file.changed = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return file;
}

expected<FileStreamKind, std::string> probe_stream_kind(FileStreamKind file, const fs::path& ffmpeg) {
  file.kind.clear();
  auto input = tool_args::MediaInput::check(file.path.string());
  if (!input) return file;
  const fs::path ffprobe = tool_args::ffprobe_path_for(ffmpeg);
  platform::ProcessOptions options;
  options.timeout = tool_args::kFfprobeTimeLimit;
  auto run = platform::run_process(ffprobe.string(), tool_args::stream_kind(*input), options);
  if (!run) return unexpected(fmt::format("failed to run ffprobe at {}", ffprobe.string()));
  if (!run->success()) return file;
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(run->stdout_text);
  } catch (const nlohmann::json::parse_error& e) {
    return unexpected(std::string(e.what()));
  }
  if (!root.is_object() || !root.contains("streams") || !root["streams"].is_array() ||
      root["streams"].empty())
    return file;
  const auto& first = root["streams"][0];
  if (first.is_object() && first.contains("codec_type") && first["codec_type"].is_string())
    file.kind = first["codec_type"].get<std::string>();
  return file;
}

expected<DownloadStreams, std::string> pick_download_streams(const fs::path& job_dir, const fs::path& ffmpeg,
                                                             std::vector<FileStreamKind>& kinds) {
  auto files = regular_files(job_dir);
  if (!files) return unexpected(std::move(files.error()));
  std::vector<FileStreamKind> asked_before = std::exchange(kinds, {});
  const auto known = [&](const fs::directory_entry& entry, std::uintmax_t size) -> const FileStreamKind* {
    std::error_code ec;
    const auto changed = entry.last_write_time(ec);
    if (ec) return nullptr;
    for (const FileStreamKind& k : asked_before)
      if (k.path == entry.path() && k.size == size && k.changed == changed) return &k;
    return nullptr;
  };
  std::optional<Picked> video;
  std::optional<Picked> audio;
  for (const fs::directory_entry& entry : *files) {
    const fs::path& path = entry.path();
    if (!is_merge_candidate(path) || path.filename() == kMergedName) continue;
    const std::uintmax_t size = size_or_zero(entry);
    FileStreamKind file;
    if (const FileStreamKind* before = known(entry, size)) {
      file = *before;
    } else {
      auto asked = probe_stream_kind(FileStreamKind{path, size, {}, {}}, ffmpeg);
      if (!asked) return unexpected(std::move(asked.error()));
      file = std::move(*asked);
    }
    if (file.kind == "video") keep_larger(video, path, size);
    if (file.kind == "audio") keep_larger(audio, path, size);
    kinds.push_back(std::move(file));
  }
  if (!video) return unexpected(std::string("download produced no video stream"));
  DownloadStreams streams{std::move(video->path), std::nullopt};
  if (audio) streams.audio = std::move(audio->path);
  return streams;
}

expected<DownloadStreams, std::string> pick_download_streams(const fs::path& job_dir,
                                                             const fs::path& ffmpeg) {
  std::vector<FileStreamKind> kinds;
  return pick_download_streams(job_dir, ffmpeg, kinds);
}

bool shows_same_picture(const fs::path& source, const fs::path& video,
                        const std::vector<FileStreamKind>& kinds) {
  if (source == video) return true;
  if (source.parent_path() != video.parent_path() || is_format_part(video) || !is_format_part(source))
    return false;
  // "abc.f137.mp4" is a format file of "abc.mp4": its name up to the ".f" marker is that stem.
  const std::string part = source.stem().string();
  if (part.substr(0, part.rfind(".f")) != video.stem().string()) return false;
  bool source_is_video = false;
  for (const FileStreamKind& k : kinds) {
    if (k.kind != "video" || k.path == video) continue;
    if (k.path != source) return false;  // another picture: which one yt-dlp merged is not known
    source_is_video = true;
  }
  return source_is_video;
}

expected<void, std::string> merge_download_streams(const fs::path& job_dir, const DownloadStreams& streams,
                                                   const fs::path& ffmpeg) {
  const fs::path output = job_dir / kMergedName;
  std::error_code ec;
  fs::remove(output, ec);
  auto video_input = tool_args::MediaInput::check(streams.video.string());
  if (!video_input) return unexpected(std::move(video_input.error()));
  std::optional<tool_args::MediaInput> audio_input;
  if (streams.audio) {
    auto checked = tool_args::MediaInput::check(streams.audio->string());
    if (!checked) return unexpected(std::move(checked.error()));
    audio_input = std::move(*checked);
  }
  auto run = platform::run_process(ffmpeg.string(), tool_args::merge(*video_input, audio_input, output));
  if (!run) return unexpected(std::string("failed to run ffmpeg merge"));
  if (!run->success()) {
    return unexpected(
        fmt::format("ffmpeg merge failed: {}", util::trim_white(util::lossy_utf8(run->stderr_text))));
  }
  log::info(kTarget, "ffmpeg merge succeeded for spherical metadata: {}{} -> {}", streams.video.string(),
            streams.audio ? " + " + streams.audio->string() : std::string(), output.string());
  return {};
}

expected<void, std::string> merge_spherical_download(const fs::path& job_dir, const fs::path& ffmpeg) {
  auto streams = pick_download_streams(job_dir, ffmpeg);
  if (!streams) return unexpected(std::move(streams.error()));
  return merge_download_streams(job_dir, *streams, ffmpeg);
}

std::optional<fs::path> find_download_media_file(const fs::path& job_dir) {
  std::error_code ec;
  const fs::path merged = job_dir / kMergedName;
  if (fs::exists(merged, ec)) return merged;
  auto files = regular_files(job_dir);
  if (!files) return std::nullopt;
  std::optional<Picked> best;
  for (const fs::directory_entry& entry : *files) {
    if (!is_supported_media_path(entry.path()) || is_format_part(entry.path())) continue;
    keep_larger(best, entry.path(), size_or_zero(entry));
  }
  if (!best) return std::nullopt;
  return best->path;
}

}  // namespace ostrel::media_pipeline

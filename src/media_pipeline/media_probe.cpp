// The media checks of ingest: extension tests, the quality label, ffprobe's video description
// and a picture's header, and the projection room's rules (spherical metadata, about 2:1).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "image/image.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/process.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace ostrel::media_pipeline {
namespace fs = std::filesystem;

namespace {

// The lower-cased text after the last dot of the file name; none for a name without a dot, one
// whose only dot is its first character, "..", or a path without a file name.
std::optional<std::string> lower_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (util::lossy_utf8(ext) != ext) return std::nullopt;
  return util::ascii_lower(ext);
}

bool extension_in(const fs::path& path, std::initializer_list<std::string_view> list) {
  const auto ext = lower_extension(path);
  if (!ext) return false;
  for (auto e : list)
    if (*ext == e) return true;
  return false;
}

// A JSON number, or a text that reads whole as a 64-bit float.
std::optional<double> json_number(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string_view text = v.get_ref<const std::string&>();
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Width over height in single precision, within 0.2 of 2.0 (also computed in single precision).
expected<void, std::string> check_aspect(std::uint32_t width, std::uint32_t height, std::string_view what) {
  const float ratio = static_cast<float>(width) / static_cast<float>(height);
  if (std::fabs(ratio - 2.0f) > 0.2f)
    return unexpected(fmt::format(
        "ASPECT_RATIO_MISMATCH: {} aspect ratio {:.2f}:1 is not ~2:1 equirectangular", what, ratio));
  return {};
}

expected<MediaProbe, std::string> probe_video(const fs::path& source, const std::optional<fs::path>& ffmpeg,
                                              bool override_aspect_check) {
  if (!ffmpeg) return unexpected(std::string("FFMPEG_NOT_FOUND"));
  const fs::path ffprobe = tool_args::ffprobe_path_for(*ffmpeg);
  auto input = tool_args::MediaInput::check(source.string());
  if (!input) return unexpected(input.error());
  platform::ProcessOptions options;
  options.timeout = tool_args::kFfprobeTimeLimit;
  auto run = platform::run_process(ffprobe.string(), tool_args::probe_video(*input), options);
  if (!run) return unexpected(fmt::format("failed to run ffprobe at {}", ffprobe.string()));
  if (run->timed_out)
    return unexpected(fmt::format("ffprobe rejected video: no answer within the time limit"));
  if (!run->success()) {
    const std::string err = util::lossy_utf8(run->stderr_text);
    return unexpected(fmt::format("ffprobe rejected video: {}", util::trim_white(err)));
  }
  const auto root = nlohmann::json::parse(run->stdout_text, nullptr, false);
  if (root.is_discarded())
    return unexpected(fmt::format("ffprobe returned invalid JSON for {}", source.string()));
  if (!root.is_object() || !root.contains("streams") || !root["streams"].is_array() ||
      root["streams"].empty())
    return unexpected(std::string("ffprobe found no video stream"));
  const nlohmann::json& stream = root["streams"][0];
  auto member = [&](const char* key) {
    return stream.is_object() && stream.contains(key) ? stream[key] : nlohmann::json();
  };
  const auto width = json_value_to_u32(member("width"));
  if (!width) return unexpected(std::string("ffprobe missing width"));
  const auto height = json_value_to_u32(member("height"));
  if (!height) return unexpected(std::string("ffprobe missing height"));
  if (*width == 0 || *height == 0)
    return unexpected(std::string("ffprobe returned invalid video dimensions"));

  MediaProbe probe;
  probe.duration_seconds = json_number(member("duration"));
  if (!probe.duration_seconds && root.contains("format") && root["format"].is_object() &&
      root["format"].contains("duration"))
    probe.duration_seconds = json_number(root["format"]["duration"]);
  if (const auto codec = member("codec_name"); codec.is_string()) probe.codec = codec.get<std::string>();
  if (!find_spherical_side_data(stream))
    return unexpected(std::string("MISSING_SPHERICAL_METADATA: video lacks spherical projection metadata"));
  if (!override_aspect_check) {
    if (auto ok = check_aspect(*width, *height, "Video"); !ok) return unexpected(ok.error());
  }
  probe.quality = resolution_label(*width);
  probe.width = *width;
  probe.height = *height;
  return probe;
}

// A picture's size from its header; only the start of the file is read unless the header lies
// further in.
expected<MediaProbe, std::string> probe_picture(const fs::path& source, bool override_aspect_check) {
  auto corrupt = [&](std::string_view why) {
    return unexpected(fmt::format("unreadable or corrupt image: {}: {}", source.string(), why));
  };
  const auto format = image::image_format_from_extension(source);
  if (!format) return corrupt("the file name names no picture format");
  std::ifstream in(source, std::ios::binary);
  if (!in) return corrupt("the file cannot be opened");
  constexpr std::size_t kHead = 4u << 20;
  std::vector<std::uint8_t> head(kHead);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  auto header = image::read_image_header(head, *format);
  if (!header && head.size() == kHead) {
    // A header behind large metadata: read on, up to the largest picture file read at all.
    std::vector<std::uint8_t> rest(std::istreambuf_iterator<char>(in), {});
    if (head.size() + rest.size() <= image::kMaxImageFileBytes) {
      head.insert(head.end(), rest.begin(), rest.end());
      header = image::read_image_header(head, *format);
    }
  }
  if (!header) return corrupt(header.error());
  if (header->width == 0 || header->height == 0)
    return unexpected(std::string("Image dimensions are invalid"));
  if (!override_aspect_check) {
    if (auto ok = check_aspect(header->width, header->height, "Image"); !ok) return unexpected(ok.error());
  }
  MediaProbe probe;
  probe.quality = resolution_label(header->width);
  probe.width = header->width;
  probe.height = header->height;
  return probe;
}

// Members that hold numbers, sizes or times as text (time bases, frame rates, durations, sizes,
// bit rates, counts, dates): a "360" in them (the time base 1/15360 of an ordinary 30 fps clip,
// a length of 360 s) says nothing of the projection. Matroska writes its statistics tags with a
// language suffix ("DURATION-eng").
bool is_numeric_or_timing_member(std::string_view name) {
  std::string key = util::ascii_lower(name);
  if (const auto dash = key.find('-'); dash != std::string::npos) key.resize(dash);
  // clang-format off
  static constexpr std::string_view kNames[] = {
      "time_base", "codec_time_base", "r_frame_rate", "avg_frame_rate", "duration", "duration_ts",
      "start_time", "start_pts", "bit_rate", "max_bit_rate", "bps", "nb_frames", "nb_read_frames",
      "nb_read_packets", "number_of_frames", "number_of_bytes", "width", "height", "coded_width",
      "coded_height", "sample_aspect_ratio", "display_aspect_ratio", "sample_rate",
      "bits_per_raw_sample", "bits_per_sample", "extradata_size", "index", "id", "level", "refs",
      "creation_time", "timecode", "_statistics_writing_date_utc"};
  // clang-format on
  return std::find(std::begin(kNames), std::end(kNames), key) != std::end(kNames);
}

}  // namespace

bool is_video_path(const fs::path& path) { return extension_in(path, {"webm", "mp4", "mkv", "avi", "mov"}); }

bool is_supported_media_path(const fs::path& path) {
  return extension_in(path,
                      {"jpg", "jpeg", "png", "bmp", "tiff", "webp", "mp4", "mkv", "webm", "avi", "mov"});
}

std::string resolution_label(std::uint32_t width) {
  if (width <= 1280) return "720p";
  if (width <= 1920) return "1080p";
  if (width <= 3840) return "4k";
  if (width <= 7680) return "8k";
  return "original";
}

bool find_spherical_side_data(const nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!is_numeric_or_timing_member(it.key()) && find_spherical_side_data(it.value())) return true;
    return false;
  }
  if (value.is_array()) {
    for (const auto& item : value)
      if (find_spherical_side_data(item)) return true;
    return false;
  }
  if (!value.is_string()) return false;
  const std::string text = util::ascii_lower(value.get_ref<const std::string&>());
  for (std::string_view word : {"spherical", "equirect", "equi", "mesh", "eac", "cubemap", "fisheye", "360"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

std::optional<std::uint32_t> json_value_to_u32(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= 0xFFFF'FFFFull) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= 0xFFFF'FFFFll) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

expected<MediaProbe, std::string> probe_video_file(const fs::path& source, bool is_video,
                                                   const std::optional<fs::path>& ffmpeg,
                                                   bool override_aspect_check) {
  if (is_video) return probe_video(source, ffmpeg, override_aspect_check);
  return probe_picture(source, override_aspect_check);
}

}  // namespace ostrel::media_pipeline

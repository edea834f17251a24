// Sections: running the programs; geometry; side data; probe frames and the side-by-side check;
// the local projection.
#include "video_stream/probe.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/json.h"
#include "platform/process.h"
#include "tool_args/media_input.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/utf8.h"
#include "video_stream/log_target.h"

namespace ostrel::video_stream {
namespace fs = std::filesystem;

namespace {

// ---- running the programs ------------------------------------------------------------------

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

// Runs a probe program within its time limit. The error names the program and the cause.
expected<platform::ProcessResult, std::string> run_probe(const fs::path& program,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::milliseconds time_limit) {
  platform::ProcessOptions options;
  options.timeout = time_limit;
  options.extra_env = tool_args::through_egress_env();
  auto result = platform::run_process(program.string(), args, options);
  if (!result)
    return unexpected(fmt::format("{} could not be started: {}", program.string(), result.error()));
  if (result->timed_out)
    return unexpected(fmt::format("{} did not finish within {} s and was stopped", program.string(),
                                  seconds_text(time_limit)));
  return result;
}

// A decimal number as text, the whole text (an optional leading "+", "inf" and "nan" accepted).
template <class F>
std::optional<F> parse_float(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  F value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> non_negative_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// The first element of "streams", or null.
const nlohmann::json* first_stream(const nlohmann::json& root) {
  if (!root.is_object()) return nullptr;
  const auto it = root.find("streams");
  if (it == root.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// ---- geometry --------------------------------------------------------------------------------

float parse_frame_rate(std::string_view text) {
  std::size_t slashes = 0;
  for (char c : text) slashes += c == '/';
  if (slashes == 1) {
    const auto slash = text.find('/');
    const double numerator = parse_float<double>(text.substr(0, slash)).value_or(30.0);
    const double denominator = parse_float<double>(text.substr(slash + 1)).value_or(1.0);
    return denominator > 0 ? static_cast<float>(numerator / denominator) : 30.0f;
  }
  return parse_float<float>(text).value_or(30.0f);
}

expected<StreamGeometry, std::string> parse_stream_geometry(std::string_view ffprobe_json) {
  auto root = json::parse_value(util::lossy_utf8(ffprobe_json));
  if (!root) return unexpected(root.error().to_string());
  StreamGeometry g;
  const nlohmann::json* stream = first_stream(*root);
  std::string rate = "30/1";
  if (stream && stream->is_object()) {
    if (auto it = stream->find("width"); it != stream->end())
      g.width = non_negative_u32(*it).value_or(g.width);
    if (auto it = stream->find("height"); it != stream->end())
      g.height = non_negative_u32(*it).value_or(g.height);
    if (const std::string* r = string_member(*stream, "r_frame_rate")) rate = *r;
  }
  g.fps = parse_frame_rate(rate);
  return g;
}

expected<StreamGeometry, std::string> probe_stream_geometry(const fs::path& ffprobe, std::string_view input,
                                                            std::chrono::milliseconds time_limit) {
  auto checked = tool_args::MediaInput::check(input);
  if (!checked) return unexpected(checked.error());
  auto result = run_probe(ffprobe, tool_args::stream_geometry(*checked), time_limit);
  if (!result) return unexpected(result.error());
  // A failed run read nothing (an address nobody answers, a missing file): its last message
  // says why, where defaults would hide it.
  if (!result->success()) {
    const std::string text = util::lossy_utf8(result->stderr_text);
    const auto last = text.find_last_not_of(" \t\r\n");
    if (last == std::string::npos)
      return unexpected(fmt::format("ffprobe exited with {}", result->exit_code));
    const auto newline = text.rfind('\n', last);
    const auto first = newline == std::string::npos ? 0 : newline + 1;
    return unexpected(text.substr(first, last + 1 - first));
  }
  return parse_stream_geometry(result->stdout_text);
}

std::optional<double> probe_media_duration(const fs::path& ffprobe, const tool_args::MediaInput& input) {
  platform::ProcessOptions options;
  options.timeout = tool_args::kFfprobeTimeLimit;
  options.extra_env = tool_args::through_egress_env();
  auto result = platform::run_process(ffprobe.string(), tool_args::duration_probe(input), options);
  if (!result) return std::nullopt;
  const std::string text = util::lossy_utf8(result->stdout_text);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  double value = 0.0;
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool probe_has_audio_stream(const fs::path& ffprobe, std::string_view input,
                            std::chrono::milliseconds time_limit) {
  auto checked = tool_args::MediaInput::check(input);
  if (!checked) return false;
  auto result = run_probe(ffprobe, tool_args::audio_streams(*checked), time_limit);
  if (!result) {
    log::debug(kTarget, "Sound stream probe failed: {}", result.error());
    return false;
  }
  if (!result->success()) return false;
  return result->stdout_text.find_first_not_of(" \t\r\n") != std::string::npos;
}

// ---- side data -------------------------------------------------------------------------------

namespace {

ProjectionSideData side_data_of(const nlohmann::json& stream) {
  ProjectionSideData out;
  const auto list = stream.find("side_data_list");
  if (list == stream.end() || !list->is_array()) return out;

  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    if (const std::string* projection = string_member(entry, "projection")) {
      log::debug(kTarget, "ffprobe side_data projection: {}", *projection);
      out.projection = util::ascii_lower(*projection);
    }
    if (const std::string* type_name = string_member(entry, "side_data_type")) {
      const std::string kind = util::ascii_lower(*type_name);
      if (kind.find("spherical") != std::string::npos && !out.projection) out.projection = "equirectangular";
      if (kind.find("stereo") != std::string::npos || kind.find("3d") != std::string::npos) {
        if (const std::string* type = string_member(entry, "type")) {
          log::debug(kTarget, "ffprobe side_data stereo3d type: {}", *type);
          out.stereo = util::ascii_lower(*type);
        }
      }
    }
    if (const std::string* stereo3d = string_member(entry, "stereo3d")) {
      log::debug(kTarget, "ffprobe side_data stereo3d: {}", *stereo3d);
      out.stereo = util::ascii_lower(*stereo3d);
    }
  }

  if (!out.stereo) {
    const auto tags = stream.find("tags");
    if (tags != stream.end() && tags->is_object()) {
      if (const std::string* mode = string_member(*tags, "stereo_mode")) {
        log::debug(kTarget, "ffprobe stream tag stereo_mode: {}", *mode);
        out.stereo = util::ascii_lower(*mode);
      }
    }
  }
  return out;
}

}  // namespace

StreamDetails parse_stream_details(std::string_view ffprobe_json) {
  StreamDetails out;
  auto root = json::parse_value(util::lossy_utf8(ffprobe_json));
  if (!root) return out;
  const nlohmann::json* stream = first_stream(*root);
  if (!stream || !stream->is_object() || stream->empty()) return out;
  out.side = side_data_of(*stream);
  if (const std::string* format = string_member(*stream, "pix_fmt")) out.pixel_format = *format;
  return out;
}

ProjectionSideData parse_projection_side_data(std::string_view ffprobe_json) {
  return parse_stream_details(ffprobe_json).side;
}

StreamDetails probe_stream_details(const fs::path& ffprobe, std::string_view input,
                                   std::chrono::milliseconds time_limit) {
  auto checked = tool_args::MediaInput::check(input);
  if (!checked) return {};
  auto result = run_probe(ffprobe, tool_args::show_streams(*checked), time_limit);
  if (!result) return {};
  return parse_stream_details(result->stdout_text);
}

ProjectionSideData probe_projection_side_data(const fs::path& ffprobe, std::string_view input,
                                              std::chrono::milliseconds time_limit) {
  return probe_stream_details(ffprobe, input, time_limit).side;
}

// ---- probe frames and the side-by-side check -------------------------------------------------

std::optional<std::vector<std::uint8_t>> extract_probe_frame(const fs::path& ffmpeg, std::string_view input,
                                                             double seconds, std::string_view filter,
                                                             std::chrono::milliseconds time_limit) {
  auto checked = tool_args::MediaInput::check(input);
  if (!checked) return std::nullopt;
  auto result = run_probe(ffmpeg, tool_args::probe_frame(*checked, seconds, filter), time_limit);
  if (!result || !result->success() || result->stdout_text.size() < kProbeFrameBytes) return std::nullopt;
  const auto& bytes = result->stdout_text;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

FrameBrightness frame_brightness(std::span<const std::uint8_t> rgb24) {
  const std::size_t pixels = rgb24.size() / 3;
  if (pixels == 0) return {};
  double sum = 0, sum_sq = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const double l = (rgb24[3 * i] + rgb24[3 * i + 1] + rgb24[3 * i + 2]) / 765.0;
    sum += l;
    sum_sq += l * l;
  }
  FrameBrightness b;
  b.mean = sum / static_cast<double>(pixels);
  b.variance = std::max(0.0, sum_sq / static_cast<double>(pixels) - b.mean * b.mean);
  return b;
}

double seam_score(std::span<const std::uint8_t> frame) {
  constexpr std::size_t row_bytes = std::size_t{kProbeFrameWidth} * 3;
  if (frame.size() < kProbeFrameBytes) return 0;
  long total = 0;
  for (std::size_t row = 0; row < kProbeFrameHeight; ++row) {
    const std::uint8_t* r = frame.data() + row * row_bytes;
    for (std::size_t c = 0; c < 3; ++c) total += std::abs(int{r[c]} - int{r[row_bytes - 3 + c]});
  }
  return static_cast<double>(total) / (kProbeFrameHeight * 3.0 * 255.0);
}

bool equirect_wins_sampling(int equirect_wins, int samples) {
  return samples >= 2 && equirect_wins >= 2 && 2 * equirect_wins > samples;
}

std::optional<VideoProjection> disambiguate_sbs_projection(const fs::path& ffmpeg, std::string_view input,
                                                           std::uint32_t width, std::uint32_t height) {
  const std::uint32_t half = width / 2;
  // The left eye read as equirectangular (scaled) and as EAC (remapped to equirectangular).
  const std::string equirect_filter =
      fmt::format("crop={}:{}:0:0,scale={}:{}", half, height, kProbeFrameWidth, kProbeFrameHeight);
  const std::string eac_filter =
      fmt::format("crop={}:{}:0:0,v360=eac:e:w={}:h={}", half, height, kProbeFrameWidth, kProbeFrameHeight);

  int samples = 0, equirect_wins = 0;
  // A refused input yields no frame at all; it is not offered to ffmpeg eight times.
  const bool usable = tool_args::MediaInput::check(input).has_value();
  for (const double t : {60.0, 30.0, 15.0, 5.0}) {
    if (!usable) break;
    const auto a = extract_probe_frame(ffmpeg, input, t, equirect_filter);
    if (!a) continue;
    const auto b = extract_probe_frame(ffmpeg, input, t, eac_filter);
    if (!b) continue;
    const FrameBrightness light = frame_brightness(*a);
    if (light.dark_or_flat()) {
      log::info(
          kTarget,
          "SBS disambiguation probe: skipping dark/flat frame at {:.1f}s (mean={:.4f}, var={:.4f}) [{}]", t,
          light.mean, light.variance, input);
      continue;
    }
    const double equirect_seam = seam_score(*a);
    const double eac_seam = seam_score(*b);
    log::info(kTarget,
              "SBS disambiguation probe @ {:.1f}s: equirect seam={:.4f}, eac seam={:.4f}, mean={:.4f}, "
              "var={:.4f} [{}]",
              t, equirect_seam, eac_seam, light.mean, light.variance, input);
    ++samples;
    if (eac_seam > equirect_seam + 0.02) ++equirect_wins;
  }
  if (equirect_wins_sampling(equirect_wins, samples)) {
    log::info(kTarget, "SBS disambiguation: equirect wins ({}/{} frames) -> SideBySideStereo [{}]",
              equirect_wins, samples, input);
    return VideoProjection::SideBySideStereo;
  }
  log::info(kTarget,
            "SBS disambiguation: EAC wins or inconclusive ({}/{} frames) -> keeping EacSideBySideStereo [{}]",
            equirect_wins, samples, input);
  return std::nullopt;
}

// ---- the local projection --------------------------------------------------------------------

std::optional<std::string> resolve_local_projection(const fs::path& ffmpeg, std::string_view input,
                                                    const std::optional<std::string>& format_note,
                                                    const std::optional<std::string>& format_id,
                                                    const std::optional<std::string>& stereo_layout) {
  const fs::path ffprobe = tool_args::ffprobe_path_for(ffmpeg);
  const auto geometry = probe_stream_geometry(ffprobe, input);
  if (!geometry) return std::nullopt;
  const ProjectionSideData side = probe_projection_side_data(ffprobe, input);
  VideoProjection projection = classify_projection(format_note, format_id, stereo_layout, side.projection,
                                                   side.stereo, geometry->width, geometry->height);
  if (projection == VideoProjection::EacSideBySideStereo &&
      needs_sbs_disambiguation(format_note, format_id, side.projection)) {
    if (auto answer = disambiguate_sbs_projection(ffmpeg, input, geometry->width, geometry->height))
      projection = *answer;
  }
  const auto id = projection_text_id(projection);
  if (!id) return std::nullopt;
  return std::string(*id);
}

}  // namespace ostrel::video_stream

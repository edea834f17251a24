#include "tool_args/tool_args.h"

#include <initializer_list>

#include <fmt/format.h>

namespace ostrel::tool_args {

namespace {

// `args` followed by the input's own options and the input: an ffprobe command line.
std::vector<std::string> probe_of(std::vector<std::string> args, const MediaInput& input) {
  const auto options = input.input_options();
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(input.arg());
  return args;
}

// Appends the input's own options, "-i" and the input: an input of an ffmpeg command line.
void add_input(std::vector<std::string>& args, const MediaInput& input) {
  const auto options = input.input_options();
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-i", input.arg()});
}

}  // namespace

std::string proxied_formats_only(std::string_view selector) {
  return fmt::format("({})[protocol~='^{}(\\+{})*$']", selector, kProxiedProtocols, kProxiedProtocols);
}

std::vector<std::pair<std::string, std::string>> through_egress_env() {
  return {{"no_proxy", ""}, {"NO_PROXY", ""}};
}

namespace {

// The start of a playback line of yt-dlp: the egress filter, the empty user agent and the
// format choice, the rest appended after it.
std::vector<std::string> ytdlp_playback_line(std::string_view proxy, std::string_view selector,
                                             std::initializer_list<std::string> rest) {
  std::vector<std::string> args{
      "--proxy", std::string(proxy), "--user-agent", "", "-f", proxied_formats_only(selector)};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

}  // namespace

std::vector<std::string> ytdlp_resolve(std::string_view selector, std::string_view address,
                                       std::string_view proxy) {
  return ytdlp_playback_line(proxy, selector,
                             {"--dump-single-json", "--no-playlist", "--", std::string(address)});
}

std::vector<std::string> ytdlp_metadata(std::string_view address, std::string_view proxy) {
  return {"--proxy", std::string(proxy), "--dump-single-json", "--no-playlist", "--", std::string(address)};
}

std::vector<std::string> ytdlp_stream_download(std::string_view selector,
                                               const std::filesystem::path& output_template,
                                               std::string_view address, std::string_view proxy) {
  return ytdlp_playback_line(proxy, selector,
                             {"--print", "after_move:filepath", "--output", output_template.string(),
                              "--no-playlist", "--", std::string(address)});
}

std::vector<std::string> stream_geometry(const MediaInput& input) {
  return probe_of({"-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=width,height,r_frame_rate", "-of", "json"},
                  input);
}

std::vector<std::string> show_streams(const MediaInput& input) {
  return probe_of({"-v", "error", "-select_streams", "v:0", "-show_streams", "-of", "json"}, input);
}

std::vector<std::string> audio_streams(const MediaInput& input) {
  return probe_of({"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"},
                  input);
}

std::vector<std::string> probe_frame(const MediaInput& input, double seconds, std::string_view filter) {
  std::vector<std::string> args{"-hide_banner",  "-loglevel", "error",
                                "-noautorotate", "-ss",       fmt::format("{:.3f}", seconds)};
  add_input(args, input);
  args.insert(args.end(), {"-frames:v", "1", "-vf", std::string(filter), "-f", "rawvideo", "-pix_fmt",
                           "rgb24", "pipe:1"});
  return args;
}

std::vector<std::string> list_hwaccels() { return {"-hide_banner", "-hwaccels"}; }

std::vector<std::string> cuda_test_decode() {
  return {"-hide_banner", "-loglevel", "error",
          "-hwaccel",     "cuda",      "-f",
          "lavfi",        "-i",        "color=c=black:s=64x64:d=1",
          "-frames:v",    "1",         "-f",
          "null",         "-"};
}

// ---- Media pipeline ----------------------------------------------------------------------------

std::string output_file_arg(const std::filesystem::path& file) {
  const std::string text = file.string();
  if (file.is_absolute() || text.starts_with("./") || text.starts_with("../")) return text;
  return "./" + text;
}

std::vector<std::string> ytdlp_search(std::string_view results_page_url) {
  return {"--dump-json",
          "--flat-playlist",
          "--lazy-playlist",
          "--playlist-end",
          "25",
          "--extractor-arg",
          "youtube:player_client=android_vr,web",
          "--no-warnings",
          std::string(results_page_url)};
}

std::vector<std::string> ytdlp_download(std::string_view selector,
                                        const std::filesystem::path& output_template, std::string_view url,
                                        std::string_view proxy) {
  return {"--proxy",
          std::string(proxy),
          "--format",
          proxied_formats_only(selector),
          "--output",
          output_template.string(),
          "--no-playlist",
          "--merge-output-format",
          "mp4",
          "--user-agent",
          "",
          "-k",
          "--",
          std::string(url)};
}

std::vector<std::string> probe_video(const MediaInput& file) {
  return probe_of({"-v", "error", "-select_streams", "v:0", "-show_streams", "-show_format", "-of", "json"},
                  file);
}

std::vector<std::string> stream_kind(const MediaInput& file) {
  return probe_of({"-v", "error", "-show_entries", "stream=codec_type", "-of", "json"}, file);
}

std::vector<std::string> thumbnail(const MediaInput& source, const std::filesystem::path& jpeg) {
  std::vector<std::string> args;
  add_input(args, source);
  args.insert(args.end(),
              {"-ss", "00:00:01.000", "-vframes", "1", "-s", "512x256", "-y", output_file_arg(jpeg)});
  return args;
}

std::vector<std::string> merge(const MediaInput& video, const std::optional<MediaInput>& audio,
                               const std::filesystem::path& output) {
  std::vector<std::string> args{"-y"};
  add_input(args, video);
  if (audio) add_input(args, *audio);
  args.insert(args.end(), {"-map", "0:v:0"});
  // A single file that holds picture and sound keeps its sound ("?": a silent file is no error).
  if (audio)
    args.insert(args.end(), {"-map", "1:a:0"});
  else
    args.insert(args.end(), {"-map", "0:a:0?"});
  args.insert(args.end(), {"-c", "copy", "-strict", "unofficial", output_file_arg(output)});
  return args;
}

std::vector<std::string> duration_probe(const MediaInput& input) {
  return probe_of(
      {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"},
      input);
}

std::string_view raw_picture_format_name(RawPictureFormat format) {
  return format == RawPictureFormat::Yuv420p ? "yuv420p" : "nv12";
}

std::vector<std::string> local_decoder(const MediaInput& input, const LocalDecoder& decoder) {
  const std::string threads = std::to_string(decoder.threads);
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), decoder.hwaccel.begin(), decoder.hwaccel.end());
  args.insert(args.end(), {"-threads", threads, "-noautorotate"});
  if (decoder.start_offset_secs > 0.0)
    args.insert(args.end(), {"-ss", fmt::format("{:.3f}", decoder.start_offset_secs)});
  add_input(args, input);
  if (decoder.filter) args.insert(args.end(), {"-filter_threads", threads, "-vf", *decoder.filter});
  if (decoder.output_fps) args.insert(args.end(), {"-r", fmt::format("{:.3f}", *decoder.output_fps)});
  args.insert(args.end(),
              {"-threads", threads, "-f", "rawvideo", "-pix_fmt",
               std::string(raw_picture_format_name(decoder.output)), "-vcodec", "rawvideo", "pipe:1"});
  return args;
}

std::vector<std::string> audio_decoder(const MediaInput& input, double start_offset_secs) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-noautorotate"};
  if (start_offset_secs > 0.0) args.insert(args.end(), {"-ss", fmt::format("{:.3f}", start_offset_secs)});
  add_input(args, input);
  args.insert(args.end(), {"-f", "s16le", "-acodec", "pcm_s16le", "-ar", "48000", "-ac", "2", "pipe:1"});
  return args;
}

std::vector<std::string> null_decode(const MediaInput& input, unsigned threads) {
  const std::string n = std::to_string(threads);
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-threads", n};
  add_input(args, input);
  args.insert(args.end(), {"-threads", n, "-pix_fmt", "nv12", "-f", "null", "-"});
  return args;
}

}  // namespace ostrel::tool_args

// Every command line that the runtime gives yt-dlp, ffprobe and ffmpeg, and the time limit of
// each run that has one (probes; decoders, downloads and merges run until their work ends).
// Inputs arrive checked, so no path or address here can read as an option or a protocol.
// Sections: video playback; the media pipeline (search, download, probe, stream kind, thumbnail,
// merge).
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_args/media_input.h"

namespace ostrel::tool_args {

inline constexpr std::chrono::milliseconds kFfprobeTimeLimit{30'000};

// The download protocols of yt-dlp that go through the egress filter: its own HTTP(S) transfers
// (plain, HLS and DASH fragments) and HLS through ffmpeg, which yt-dlp hands the same proxy.
// Every other one (rtmp, rtsp, mms, websocket, ftp) would connect around the filter.
inline constexpr std::string_view kProxiedProtocols =
    "(https?|m3u8(_native)?|http_dash_segments(_generator)?)";
// `selector` restricted to formats of those protocols (a merged format names each of its parts'
// protocols joined by "+"): what every yt-dlp line for a caller's address chooses from.
std::string proxied_formats_only(std::string_view selector);

// Variables set for every run of yt-dlp, ffmpeg and ffprobe: empty proxy exceptions, so that no
// host on this process's no_proxy list is reached around the egress filter.
std::vector<std::pair<std::string, std::string>> through_egress_env();
inline constexpr std::chrono::milliseconds kProbeFrameTimeLimit{20'000};
inline constexpr std::chrono::milliseconds kHwaccelProbeTimeLimit{20'000};

// yt-dlp: the single JSON answer for `address` in the formats `selector` names. Every yt-dlp
// line ends with "--" and the address, so an address is never read as an option, and every line
// for a caller's address begins with "--proxy" and the egress filter's address (see
// util/egress_proxy.h), through which yt-dlp then makes each of its connections.
std::vector<std::string> ytdlp_resolve(std::string_view selector, std::string_view address,
                                       std::string_view proxy);
// yt-dlp: the single JSON answer for `address` (title, duration, live flag), no format choice.
std::vector<std::string> ytdlp_metadata(std::string_view address, std::string_view proxy);
// yt-dlp: `address` in the formats `selector` names written through `output_template`, the
// finished file's path printed once it is in place.
std::vector<std::string> ytdlp_stream_download(std::string_view selector,
                                               const std::filesystem::path& output_template,
                                               std::string_view address, std::string_view proxy);

// ffprobe: width, height and r_frame_rate of the first video stream, as JSON.
std::vector<std::string> stream_geometry(const MediaInput& input);
// ffprobe: every field of the first video stream (side data and tags among them), as JSON.
std::vector<std::string> show_streams(const MediaInput& input);
// ffprobe: the index of every sound stream, one per line (nothing for a silent video).
std::vector<std::string> audio_streams(const MediaInput& input);
// ffmpeg: one picture at `seconds` (seeking before the input) through `filter`, as rgb24.
std::vector<std::string> probe_frame(const MediaInput& input, double seconds, std::string_view filter);
// ffmpeg: the hardware acceleration methods it was built with, one per line.
std::vector<std::string> list_hwaccels();
// ffmpeg: a one-frame decode through CUDA of a generated black picture; status 0 when it works.
std::vector<std::string> cuda_test_decode();

// ---- Media pipeline ----------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kThumbnailTimeLimit{60'000};

// A file that ffmpeg writes, as it goes on the command line: a relative path is written as
// "./path", so that a name beginning with "-" or holding ':' is never read as an option or a
// protocol.
std::string output_file_arg(const std::filesystem::path& file);

// yt-dlp: one JSON object per line for each of the first 25 entries of a search-results page,
// listed flat and fetched lazily. The page address is built by the search itself and always
// begins with "https://", so it can stand without the end-of-options marker.
std::vector<std::string> ytdlp_search(std::string_view results_page_url);
// yt-dlp: the video at `url` in the formats `selector` names, written through the job folder's
// `output_template`, merged into MP4 and with the separately fetched format files kept (-k).
// The address follows "--", so a caller's text is never read as an option.
std::vector<std::string> ytdlp_download(std::string_view selector,
                                        const std::filesystem::path& output_template, std::string_view url,
                                        std::string_view proxy);
// ffprobe: the first video stream (every field, side data and tags among them) and the
// container, as JSON.
std::vector<std::string> probe_video(const MediaInput& file);
// ffprobe: the codec type of every stream, as JSON.
std::vector<std::string> stream_kind(const MediaInput& file);
// ffmpeg: the picture one second in, scaled to 512x256, over `jpeg`.
std::vector<std::string> thumbnail(const MediaInput& source, const std::filesystem::path& jpeg);
// ffmpeg: the first video stream of `video` and the first audio stream of `audio` (without
// `audio`: of `video`, when it has one), copied without re-encoding into `output` (overwritten). "-strict
// unofficial" keeps the spherical metadata that MP4 writes only on request.
std::vector<std::string> merge(const MediaInput& video, const std::optional<MediaInput>& audio,
                               const std::filesystem::path& output);

// ffprobe: the container's duration in seconds, as a bare number.
std::vector<std::string> duration_probe(const MediaInput& input);

// How the decoder lays out the raw pictures it writes.
enum class RawPictureFormat {
  Nv12,     // the luma plane, then the interleaved Cb/Cr plane at half size ("nv12")
  Yuv420p,  // the luma plane, then the Cb and the Cr plane at half size ("yuv420p")
};
std::string_view raw_picture_format_name(RawPictureFormat format);

// What the local file decoder is asked to do.
struct LocalDecoder {
  std::vector<std::string> hwaccel;  // from hwaccel_args, possibly empty
  unsigned threads = 1;              // decoder and filter threads
  double start_offset_secs = 0.0;    // seconds; 0 decodes from the start
  std::optional<std::string> filter;
  std::optional<float> output_fps;  // a cap on the decoded frame rate
  RawPictureFormat output = RawPictureFormat::Nv12;
};
// ffmpeg: the local file decoded to raw pictures in the decoder's output format on standard
// output, seeking before the input so that ffmpeg jumps instead of decoding up to the offset.
std::vector<std::string> local_decoder(const MediaInput& input, const LocalDecoder& decoder);

// ffmpeg: the sound of `input` from `start_offset_secs` (seeking before the input when above 0)
// as raw signed 16-bit little-endian stereo PCM at 48 kHz on standard output.
std::vector<std::string> audio_decoder(const MediaInput& input, double start_offset_secs);

// ffmpeg: the whole video decoded to NV12 and thrown away (the speed a decoder alone reaches).
std::vector<std::string> null_decode(const MediaInput& input, unsigned threads);

}  // namespace ostrel::tool_args

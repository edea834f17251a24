// Remote videos through yt-dlp: a page address resolved into direct media addresses with the
// format hints that projection classification needs, the title, length and live flag filled in
// beside playback, and whole videos downloaded into a folder. The runtime never fetches a page
// itself. Blocking calls that run yt-dlp and wait for it; called from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/egress_proxy.h"
#include "util/expected.h"
#include "video_stream/video_stream.h"

namespace ostrel::video_stream {

// What yt-dlp chose for an address.
struct ResolvedStream {
  std::string video_url;                 // never empty; always http or https
  std::string format_id;                 // "" when yt-dlp gave none
  std::optional<std::string> audio_url;  // a separate audio stream, http or https
  std::optional<std::string> format_note;
  std::optional<std::string> stereo_layout;
  bool operator==(const ResolvedStream&) const = default;
};

// The best VP9 or AV1 video of at most 4320 lines with the best audio, else the best video
// with the best audio, else the best single format; the same for resolving and downloading.
inline constexpr std::string_view kYtdlpFormatSelector =
    "bestvideo[height<=4320][vcodec~='^(vp9|av1)']+bestaudio/"
    "bestvideo[height<=4320][vcodec~='^(vp9|av1)']+bestaudio/bestvideo+bestaudio/best";

// How long a resolve or a metadata run may take before yt-dlp is ended; downloads run until
// they finish.
inline constexpr std::chrono::milliseconds kYtdlpQueryTimeLimit{60'000};

// A stream address (a page handed to yt-dlp, or a media address it resolved to, handed to
// ffprobe and ffmpeg) under the local-address guard of the program's own outside fetches: an
// address whose host resolves to this machine or its link is refused ("Stream address refused:
// ..."), unless `resolve_overrides` (test-only) pins it. Blocking (a name lookup).
[[nodiscard]] expected<void, std::string> check_stream_address(
    std::string_view address, const std::vector<std::string>& resolve_overrides);
// The same for every address of a resolved stream.
[[nodiscard]] expected<void, std::string> check_stream_addresses(
    const ResolvedStream& stream, const std::vector<std::string>& resolve_overrides);

// The egress filter every yt-dlp, ffprobe and ffmpeg run for a stream address connects through
// (redirects and the media addresses yt-dlp resolved included), opened for one pass, preload or
// disk copy. Fails only when no loopback port can be opened.
[[nodiscard]] expected<util::EgressSession, std::string> open_stream_egress(
    const std::vector<std::string>& resolve_overrides);
// "Stream address refused: ..." naming the first target the filter refused, or `fallback` when it
// refused none: a run that failed because a hop was refused says so.
std::string stream_failure(const util::EgressSession& egress, std::string fallback);

// The direct addresses and format hints for `address`; none on every failure (the cause is
// logged: a start failure, yt-dlp's own error, unreadable JSON, or an address that is not
// http or https).
// yt-dlp connects through the egress filter at `proxy`. A stop request ends yt-dlp (none, quietly).
std::optional<ResolvedStream> resolve_stream_url(const std::filesystem::path& ytdlp,
                                                 const std::string& address, const std::string& proxy,
                                                 std::chrono::milliseconds time_limit = kYtdlpQueryTimeLimit,
                                                 std::stop_token stop = {});

// yt-dlp's JSON answer read as a stream; none when it names no usable address.
std::optional<ResolvedStream> parse_resolved_stream(std::string_view json_text);

// Fills title, duration and live flag of the status from yt-dlp's answer, while `webpage_url`
// is still `address` (a newer playback is never touched); an answer without a length leaves
// the length the status has. Body of a worker's job, with an egress filter of its own; every
// failure ends it without a trace, and so does a stop request (which ends its yt-dlp).
void probe_ytdlp_metadata(const std::filesystem::path& ytdlp, const std::string& address, StatusCell status,
                          const std::vector<std::string>& resolve_overrides,
                          std::chrono::milliseconds time_limit = kYtdlpQueryTimeLimit,
                          std::stop_token stop = {});

// The file-name stem an address gives: of the part before the first "&", what follows the last
// "?"; only letters, digits, "-" and "_", at most 20 of them and at most 20 bytes.
std::string download_file_stem(std::string_view address);

// The name every file of one download job starts with: the stem, a short hash of the whole
// address, the id of the process that runs the job and the job's number in that process, so
// that two jobs never write or delete each other's files, not even the jobs of two programs
// that share the folder (each numbers its jobs from 1).
std::string download_job_name(std::string_view address, int process_id, std::uint64_t job_number);

// Downloads `address` into `folder` and returns the path of the finished file (after yt-dlp
// merged video and sound). The file is always a regular file directly in `folder` whose name
// starts with this job's name. A second download of an address that is still downloading is
// refused. No time limit. yt-dlp connects through an egress filter of its own; a target it
// refused makes the error "Stream address refused: ...". A stop request kills yt-dlp and what it
// started, removes the job's unfinished files and gives kDownloadStopped.
inline constexpr std::string_view kDownloadStopped = "the download was stopped";
[[nodiscard]] expected<std::string, std::string> download_with_ytdlp(
    const std::filesystem::path& ytdlp, const std::string& address, const std::filesystem::path& folder,
    const std::vector<std::string>& resolve_overrides, std::stop_token stop = {});

}  // namespace ostrel::video_stream

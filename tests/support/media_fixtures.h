// Fixtures of the video tests: the real ffmpeg, ffprobe and mkvpropedit when installed, small
// videos made with them, and fake programs written as shell scripts.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::video_stream::testing {

// A program on PATH, or none.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// The ffmpeg on PATH when its ffprobe stands beside it (as the runtime looks for it), or none.
std::optional<std::filesystem::path> find_ffmpeg_with_ffprobe();
inline constexpr const char* kNoFfmpegReason = "ffmpeg and ffprobe are not installed (Debian package ffmpeg)";

// Encodes the lavfi `source` (through `filter` when given) into `out` with libx264, every
// frame a key frame; extra arguments go before the output. Fails the test and returns false
// when ffmpeg fails.
bool make_video(const std::filesystem::path& ffmpeg, const std::string& source, const std::string& filter,
                const std::filesystem::path& out, const std::vector<std::string>& extra = {});

// Copies the video of `video` into `out` with a 1 kHz sine of `seconds` at 48 kHz as its sound
// (FLAC). Fails the test and returns false when ffmpeg fails.
bool add_sine_track(const std::filesystem::path& ffmpeg, const std::filesystem::path& video, double seconds,
                    const std::filesystem::path& out);

// Marks the video track of a Matroska file with a projection (1 equirectangular, 2 cube map in
// the 3 x 2 layout) through mkvpropedit. False when mkvpropedit is not installed; fails the test when it
// fails.
bool mark_mkv_projection(const std::filesystem::path& mkv, int type);

// A 360 MP4 as a download brings it: an H.264 picture of `size` ("256x128") marked
// equirectangular (through Matroska and mkvpropedit, then copied into MP4 with the spherical
// box) and, with `sound`, an AAC sine. False when mkvpropedit is not installed; fails the test
// when a program fails.
bool make_spherical_mp4(const std::filesystem::path& ffmpeg, const std::filesystem::path& out, double seconds,
                        const std::string& size, bool sound);

// Writes an executable shell script (the text after "#!/bin/sh").
std::filesystem::path write_script(const std::filesystem::path& file, const std::string& body);

// The lines a fake program recorded, one argument or one run per line.
std::vector<std::string> read_lines(const std::filesystem::path& file);

// A fake yt-dlp in `dir` ("yt-dlp" there) that answers from files of that folder: a run with
// "--print" is a download (it writes "download.mkv" of the folder through the "--output"
// template with the extension "mkv" and prints the path), one with "-f" a resolve (it prints
// "resolve.json"), any other run a metadata probe ("meta.json"). Before answering it runs
// "<mode>.sh" of the folder when there is one (which may print, fail or wait). Every run's
// arguments go to "calls", one per line, each run ended by a line "---".
std::filesystem::path write_fake_ytdlp(const std::filesystem::path& dir);
// The runs `calls` recorded, each as its argument list; the runs of one mode only when given
// ("download", "resolve", "meta").
std::vector<std::vector<std::string>> fake_ytdlp_runs(const std::filesystem::path& dir,
                                                      const std::string& mode = "");

// A fake yt-dlp for searches in `dir` ("yt-dlp" there). Every run writes its arguments, one per
// line, to "run.<pid>" of the folder and its pid to "pids"; a search run ("--dump-json" first)
// then runs "search.sh" of the folder when there is one, with $q set to the search words of the
// results page as the address encodes them ("ocean%20360"); any other run fails.
std::filesystem::path write_fake_ytdlp_search(const std::filesystem::path& dir);
// The runs the search fake recorded, each as its argument list (in no particular order).
std::vector<std::vector<std::string>> fake_search_runs(const std::filesystem::path& dir);
// The pids the search fake's runs had.
std::vector<int> fake_search_pids(const std::filesystem::path& dir);

}  // namespace ostrel::video_stream::testing

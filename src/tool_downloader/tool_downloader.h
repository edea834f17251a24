// The outside programs the runtime relies on (yt-dlp, ffmpeg, ffprobe, Blender): where they are,
// and their installation into the data folder's tools folder on first use, from copies beside
// the program or from a download whose SHA-256 digest is checked before anything is made
// executable.
//
// Sections: progress record; download sources; lookup; installation steps; ZIP extraction; the
// start-up bootstrap; Blender.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/expected.h"

namespace ostrel::tool_downloader {

// ---- Progress record ---------------------------------------------------------------------------

// What the installation is doing, shown by the operator window. It starts as Idle.
struct ToolDownloadState {
  enum class Kind { Idle, Downloading, Extracting, Done, Failed };
  Kind kind = Kind::Idle;
  std::string tool;      // with Downloading, Extracting and Failed: "yt-dlp", "ffmpeg", "ffprobe", "Blender"
  float progress = 0.f;  // with Downloading: 0.0 to 1.0 (0.0 throughout when the length is unknown)
  std::string error;     // with Failed

  static ToolDownloadState downloading(std::string tool, float progress) {
    return {Kind::Downloading, std::move(tool), progress, {}};
  }
  static ToolDownloadState extracting(std::string tool) {
    return {Kind::Extracting, std::move(tool), 0.f, {}};
  }
  static ToolDownloadState done() { return {Kind::Done, {}, 0.f, {}}; }
  static ToolDownloadState failed(std::string tool, std::string error) {
    return {Kind::Failed, std::move(tool), 0.f, std::move(error)};
  }
  bool operator==(const ToolDownloadState&) const = default;
};

// Receives every new value of the record, on the installing thread; the receiver stores it
// under the record's own lock.
using ToolProgress = std::function<void(const ToolDownloadState&)>;

// ---- Download sources --------------------------------------------------------------------------

// An address and the SHA-256 digest (64 hex digits) that the file served there must have.
struct ToolSource {
  std::string url;
  std::string sha256;
  bool operator==(const ToolSource&) const = default;
};

// The source of each tool: the settings' address and digest (ytdlp_download_url and
// ytdlp_download_sha256, ffmpeg_..., blender_...), else the built-in one of this platform. An
// address set without a digest is refused (nothing unchecked is ever installed), and so is a
// digest that is not 64 hex digits; a tool with no built-in source and none set has an error
// that says what to install or set. For Blender the variables OSTREL_BLENDER_DOWNLOAD_URL and
// OSTREL_BLENDER_DOWNLOAD_SHA256 come before the settings, read at each call.
[[nodiscard]] expected<ToolSource, std::string> ytdlp_source(const config::Config& settings);
[[nodiscard]] expected<ToolSource, std::string> ffmpeg_source(const config::Config& settings);
[[nodiscard]] expected<ToolSource, std::string> blender_source(const config::Config& settings);

// How this platform's user installs the package `package` that provides a tool ("the Debian
// package ffmpeg (apt-get install ffmpeg)").
std::string install_package_hint(std::string_view package);

// The built-in sources of this platform's builds (absent where none can be pinned).
std::optional<ToolSource> builtin_ytdlp_source();
std::optional<ToolSource> builtin_ffmpeg_source();
std::optional<ToolSource> builtin_blender_source();

// ---- Lookup ------------------------------------------------------------------------------------

// The executable of a helper tool ("yt-dlp", "ffmpeg"), with the platform's executable suffix:
// in the "tools" folder beside the program, then in tools_dir, then in each folder of PATH. Only
// a file counts: a folder of that name is passed over.
std::optional<std::filesystem::path> find_tool(const std::string& name,
                                               const std::filesystem::path& tools_dir);

// A copy of the tool `file_name` ("yt-dlp", "ffmpeg", "ffprobe" with the platform's suffix)
// placed beside the program: in its "tools" folder, in its own folder, then in the "tools"
// folder of the working folder. Only an existing file counts (links are followed).
std::optional<std::filesystem::path> find_local_tool_copy(const std::string& file_name);

// ---- Installation steps ------------------------------------------------------------------------

// Copies `copy` onto `target` through "<target without its last extension>.tmp" in 1 MiB pieces,
// reporting Downloading with the fraction copied after each piece; the result is executable.
[[nodiscard]] expected<void, std::string> install_local_tool_copy(const std::filesystem::path& copy,
                                                                  const std::filesystem::path& target,
                                                                  const std::string& tool,
                                                                  const ToolProgress& progress);

// Fetches `source` onto `target` through "<target without its last extension>.download.tmp"
// (GET with the bootstrap's User-Agent, redirects followed, 30 s without data fails), reporting
// Downloading after each MiB, and moves it onto the target only when its digest matches. The
// file keeps the permissions of a data file: the caller makes an executable so once it is in
// place. No temporary file is left after a failure.
[[nodiscard]] expected<void, std::string> download_tool_file(const ToolSource& source,
                                                             const std::filesystem::path& target,
                                                             const std::string& tool,
                                                             const ToolProgress& progress);

// Adds the execute bits (owner, group, others) to a file's permissions.
[[nodiscard]] expected<void, std::string> make_executable(const std::filesystem::path& file);

// ---- ZIP extraction ----------------------------------------------------------------------------

// Unpacks every entry of the archive below `destination` (which must exist), keeping the
// permission bits the archive records (executables stay executable) and its symbolic links.
// Refused, failing the whole extraction: an entry whose name is absolute, carries a drive or
// climbs with "..", a link whose target is absolute or climbs with ".." (so that no chain of
// links can lead outside), an entry that would be written through a link leading outside, an
// entry holding more than its declared size, and more than `max_total_bytes` of content.
[[nodiscard]] expected<void, std::string> extract_zip_archive(const std::filesystem::path& archive,
                                                              const std::filesystem::path& destination,
                                                              std::uint64_t max_total_bytes = 8ull << 30);

// ---- The start-up bootstrap --------------------------------------------------------------------

struct ToolBootstrap {
  std::filesystem::path tools_dir;
  bool need_ytdlp = false;
  bool need_ffmpeg = false;
  // Where each tool is downloaded from when no copy lies beside the program (an error when the
  // settings give no usable source).
  expected<ToolSource, std::string> ytdlp_source = unexpected(std::string("no yt-dlp source"));
  expected<ToolSource, std::string> ffmpeg_source = unexpected(std::string("no ffmpeg source"));
  ToolProgress progress;
  std::function<void(std::filesystem::path)> on_ytdlp_ready;
  std::function<void(std::filesystem::path)> on_ffmpeg_ready;
};

// Body of the tool bootstrap thread: installs the needed tools into the tools folder (yt-dlp,
// then ffmpeg with ffprobe from one archive), calls the callback of each tool it made available
// and ends with Done when every needed tool was installed. A failure sets Failed with the tool
// and the error and does not stop the other tool.
void run_tool_bootstrap(ToolBootstrap job);

// ---- Blender -----------------------------------------------------------------------------------

// The first Blender executable that exists as a file: in the program's "tools/blender" and
// "tools" folders, in tools_dir's "blender" folder and tools_dir itself, then in each folder of
// PATH.
std::optional<std::filesystem::path> find_blender(const std::filesystem::path& tools_dir);

// Blender for the FBX import: OSTREL_BLENDER_PATH when it names an existing file, else what
// find_blender finds, else a portable Blender installed into tools_dir/blender from the Blender
// source (its digest checked). Blocks for as long as a download and extraction take, so callers
// run it as blocking work; calls from several threads are served one after the other, so two
// imports never install over each other, and the second finds the first one's Blender.
[[nodiscard]] expected<std::filesystem::path, std::string> ensure_blender(
    const std::filesystem::path& tools_dir, const config::Config& settings = {});

}  // namespace ostrel::tool_downloader

// The download sources, the start-up bootstrap of yt-dlp and ffmpeg, and Blender on demand.
#include "tool_downloader/tool_downloader.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tool_downloader/quiet_fs.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/text.h"

namespace ostrel::tool_downloader {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "ostrel_runtime::tool_downloader";

// ---- Sources ------------------------------------------------------------------------------------

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

struct SourceSetting {
  std::string_view tool;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::string_view url_key;
  std::string_view sha256_key;
  std::string_view package;  // the distribution package that provides the tool
  std::string_view served;   // what the address must serve
};

expected<ToolSource, std::string> resolve_source(const SourceSetting& s, std::optional<ToolSource> builtin) {
  const auto url = non_blank(s.url);
  const auto sha = non_blank(s.sha256);
  if (sha && !util::is_sha256_hex(*sha))
    return unexpected(fmt::format("{} is not a SHA-256 digest (64 hexadecimal digits)", s.sha256_key));
  if (url) {
    if (builtin && *url == builtin->url) return ToolSource{*url, sha.value_or(builtin->sha256)};
    if (!sha)
      return unexpected(
          fmt::format("{} is set without {}: a download that cannot be checked is never installed", s.url_key,
                      s.sha256_key));
    return ToolSource{*url, *sha};
  }
  if (!builtin)
    return unexpected(fmt::format(
        "No download source for {} on this system: install {} and start the program again, or set {} to "
        "the address of {} and {} to its SHA-256 digest (64 hexadecimal digits) in config.json",
        s.tool, install_package_hint(s.package), s.url_key, s.served, s.sha256_key));
  if (sha) builtin->sha256 = *sha;
  return *builtin;
}

// ---- Working files ------------------------------------------------------------------------------

expected<void, std::string> create_dirs(const fs::path& dir) {
  return platform::create_owner_only_directories(dir);
}

// A fresh, empty extraction folder.
expected<void, std::string> fresh_folder(const fs::path& dir) {
  remove_all_quietly(dir);
  return create_dirs(dir);
}

// The first file called `name` below `root`: the shallowest, then in name order, so that the
// pick does not depend on the order the file system lists entries in.
std::optional<fs::path> find_first_file_named(const fs::path& root, const std::string& name) {
  std::vector<fs::path> level{root};
  while (!level.empty()) {
    std::vector<fs::path> files, dirs;
    for (const fs::path& dir : level) {
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (ec) break;
        if (st.type() == fs::file_type::directory)
          dirs.push_back(it->path());
        else if (st.type() == fs::file_type::regular && it->path().filename() == name)
          files.push_back(it->path());
      }
    }
    if (!files.empty()) return *std::min_element(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    level = std::move(dirs);
  }
  return std::nullopt;
}

// Moves a file found in an extraction folder onto its place in the tools folder, executable.
expected<void, std::string> place_executable(const fs::path& from, const fs::path& to) {
  if (auto exec = make_executable(from); !exec) return exec;
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return unexpected(platform::os_error_text(ec.value()));
  return {};
}

// ---- The bootstrap steps ------------------------------------------------------------------------

void report(const ToolProgress& progress, ToolDownloadState state) {
  if (progress) progress(state);
}

expected<void, std::string> install_ytdlp(const ToolBootstrap& job, const fs::path& target) {
  const std::string file = platform::executable_file_name("yt-dlp");
  if (auto copy = find_local_tool_copy(file))
    return install_local_tool_copy(*copy, target, "yt-dlp", job.progress);
  log::info(kTarget, "[tool_dl] bundled {} not found; downloading the official binary", file);
  if (!job.ytdlp_source) return unexpected(job.ytdlp_source.error());
  if (auto got = download_tool_file(*job.ytdlp_source, target, "yt-dlp", job.progress); !got) return got;
  return make_executable(target);
}

// Unpacks the downloaded ffmpeg archive and moves its ffmpeg and ffprobe onto their targets.
expected<void, std::string> unpack_ffmpeg(const fs::path& archive, const fs::path& extract,
                                          const fs::path& ffmpeg, const fs::path& ffprobe) {
  if (auto unpacked = extract_zip_archive(archive, extract); !unpacked)
    return unexpected(fmt::format("Failed to extract ffmpeg archive: {}", unpacked.error()));
  const auto found_ffmpeg = find_first_file_named(extract, ffmpeg.filename().string());
  const auto found_ffprobe = find_first_file_named(extract, ffprobe.filename().string());
  if (!found_ffmpeg || !found_ffprobe)
    return unexpected(fmt::format("Failed to extract ffmpeg archive: {} or {} missing from archive",
                                  ffmpeg.filename().string(), ffprobe.filename().string()));
  if (auto placed = place_executable(*found_ffmpeg, ffmpeg); !placed) return placed;
  return place_executable(*found_ffprobe, ffprobe);
}

expected<void, std::string> install_ffmpeg(const ToolBootstrap& job, const fs::path& ffmpeg,
                                           const fs::path& ffprobe) {
  const auto ffmpeg_copy = find_local_tool_copy(ffmpeg.filename().string());
  const auto ffprobe_copy = find_local_tool_copy(ffprobe.filename().string());
  const bool copies = ffmpeg_copy && ffprobe_copy;
  // Without a copy or a source nothing starts: the error says what to install or set.
  if (!copies && !job.ffmpeg_source) return unexpected(job.ffmpeg_source.error());
  log::info(kTarget, "[tool_dl] extracting ffmpeg → {}", ffmpeg.string());
  report(job.progress, ToolDownloadState::extracting("ffmpeg"));
  if (copies) {
    if (auto got = install_local_tool_copy(*ffmpeg_copy, ffmpeg, "ffmpeg", job.progress); !got) return got;
    log::info(kTarget, "[tool_dl] extracting ffprobe → {}", ffprobe.string());
    report(job.progress, ToolDownloadState::extracting("ffprobe"));
    return install_local_tool_copy(*ffprobe_copy, ffprobe, "ffprobe", job.progress);
  }
  log::info(kTarget, "[tool_dl] bundled ffmpeg tools not found; downloading the official archive");
  if (auto made = create_dirs(job.tools_dir); !made) return made;
  const fs::path archive = job.tools_dir / "ffmpeg.download.zip";
  if (auto got = download_tool_file(*job.ffmpeg_source, archive, "ffmpeg", job.progress); !got) return got;
  report(job.progress, ToolDownloadState::extracting("ffmpeg"));
  const fs::path extract = job.tools_dir / "_ffmpeg_extract";
  if (auto made = fresh_folder(extract); !made) {
    remove_quietly(archive);
    return made;
  }
  auto unpacked = unpack_ffmpeg(archive, extract, ffmpeg, ffprobe);
  remove_all_quietly(extract);
  remove_quietly(archive);
  if (!unpacked) return unpacked;
  if (!is_file(ffmpeg) || !is_file(ffprobe))
    return unexpected(fmt::format("ffmpeg archive did not produce {} and {}", ffmpeg.filename().string(),
                                  ffprobe.filename().string()));
  return {};
}

// ---- Blender ------------------------------------------------------------------------------------

// OSTREL_BLENDER_PATH when it names an existing file (surrounding white space removed).
std::optional<fs::path> blender_from_environment() {
  const auto value = non_blank(platform::get_env("OSTREL_BLENDER_PATH"));
  if (!value) return std::nullopt;
  const fs::path p(*value);
  if (!is_file(p)) return std::nullopt;
  return p;
}

expected<fs::path, std::string> install_blender(const fs::path& tools_dir, const config::Config& settings) {
  log::info(kTarget, "[tool_dl] Blender not found; installing portable Blender into {}", tools_dir.string());
  auto source = blender_source(settings);
  if (!source) {
    log::warn(kTarget, "[tool_dl] Blender cannot be installed: {}", source.error());
    return unexpected(source.error());
  }
  if (auto made = create_dirs(tools_dir); !made) return unexpected(made.error());
  const fs::path archive = tools_dir / "blender.download.zip";
  const ToolProgress unseen;  // nothing shows Blender's progress
  if (auto got = download_tool_file(*source, archive, "Blender", unseen); !got)
    return unexpected(got.error());
  const fs::path extract = tools_dir / "_blender_extract";
  if (auto made = fresh_folder(extract); !made) return unexpected(made.error());

  const std::string exe = platform::executable_file_name("blender");
  const fs::path target_dir = tools_dir / "blender";
  auto installed = [&]() -> expected<void, std::string> {
    if (auto unpacked = extract_zip_archive(archive, extract); !unpacked)
      return unexpected(fmt::format("Failed to extract Blender archive: {}", unpacked.error()));
    const auto found = find_first_file_named(extract, exe);
    if (!found)
      return unexpected(fmt::format("Failed to extract Blender archive: {} missing from archive", exe));
    // The folder that holds Blender replaces an earlier installation only now that it is known
    // to be complete; it is moved, not copied, so that it keeps its links and permissions.
    if (auto exec = make_executable(*found); !exec) return exec;
    const fs::path holder = found->parent_path();
    remove_all_quietly(target_dir);
    std::error_code ec;
    fs::rename(holder, target_dir, ec);
    if (ec) return unexpected(platform::os_error_text(ec.value()));
    return {};
  }();
  remove_all_quietly(extract);
  if (!installed) return unexpected(installed.error());
  if (!is_file(target_dir / exe)) return unexpected(fmt::format("Blender archive did not produce {}", exe));
  remove_quietly(archive);
  if (auto found = find_blender(tools_dir)) return *found;
  return unexpected(fmt::format("Blender installer finished, but {} was not found in tools folder", exe));
}

}  // namespace

// ---- Sources ------------------------------------------------------------------------------------

expected<ToolSource, std::string> ytdlp_source(const config::Config& c) {
  return resolve_source({"yt-dlp", c.ytdlp_download_url, c.ytdlp_download_sha256, "ytdlp_download_url",
                         "ytdlp_download_sha256", "yt-dlp", "the yt-dlp program"},
                        builtin_ytdlp_source());
}

expected<ToolSource, std::string> ffmpeg_source(const config::Config& c) {
  return resolve_source({"ffmpeg", c.ffmpeg_download_url, c.ffmpeg_download_sha256, "ffmpeg_download_url",
                         "ffmpeg_download_sha256", "ffmpeg", "a ZIP archive holding ffmpeg and ffprobe"},
                        builtin_ffmpeg_source());
}

expected<ToolSource, std::string> blender_source(const config::Config& c) {
  // The variables come as a pair: a digest from the settings never vouches for another address.
  if (auto url = non_blank(platform::get_env("OSTREL_BLENDER_DOWNLOAD_URL")))
    return resolve_source(
        {"Blender", url, platform::get_env("OSTREL_BLENDER_DOWNLOAD_SHA256"), "OSTREL_BLENDER_DOWNLOAD_URL",
         "OSTREL_BLENDER_DOWNLOAD_SHA256", "blender", "a ZIP archive of a portable Blender"},
        builtin_blender_source());
  return resolve_source({"Blender", c.blender_download_url, c.blender_download_sha256, "blender_download_url",
                         "blender_download_sha256", "blender", "a ZIP archive of a portable Blender"},
                        builtin_blender_source());
}

// ---- The bootstrap ------------------------------------------------------------------------------

void run_tool_bootstrap(ToolBootstrap job) {
  std::optional<ToolDownloadState> failure;
  if (job.need_ytdlp) {
    const fs::path target = job.tools_dir / platform::executable_file_name("yt-dlp");
    log::info(kTarget, "[tool_dl] extracting yt-dlp → {}", target.string());
    report(job.progress, ToolDownloadState::extracting("yt-dlp"));
    if (auto done = install_ytdlp(job, target)) {
      log::info(kTarget, "[tool_dl] yt-dlp ready at {}", target.string());
      if (job.on_ytdlp_ready) job.on_ytdlp_ready(target);
    } else {
      log::error(kTarget, "[tool_dl] yt-dlp setup failed: {}", done.error());
      failure = ToolDownloadState::failed("yt-dlp", done.error());
      report(job.progress, *failure);
    }
  }
  if (job.need_ffmpeg) {
    const fs::path ffmpeg = job.tools_dir / platform::executable_file_name("ffmpeg");
    const fs::path ffprobe = job.tools_dir / platform::executable_file_name("ffprobe");
    if (auto done = install_ffmpeg(job, ffmpeg, ffprobe)) {
      log::info(kTarget, "[tool_dl] ffmpeg ready at {}", ffmpeg.string());
      if (job.on_ffmpeg_ready) job.on_ffmpeg_ready(ffmpeg);
    } else {
      log::error(kTarget, "[tool_dl] ffmpeg setup failed: {}", done.error());
      failure = ToolDownloadState::failed("ffmpeg", done.error());
      report(job.progress, *failure);
    }
  }
  // A yt-dlp failure stays on show after ffmpeg installed: the record ends on it, not on the
  // last progress value of ffmpeg.
  report(job.progress, failure ? *failure : ToolDownloadState::done());
}

// ---- Blender ------------------------------------------------------------------------------------

expected<fs::path, std::string> ensure_blender(const fs::path& tools_dir, const config::Config& settings) {
  if (auto chosen = blender_from_environment()) return *chosen;
  // One installation at a time: a second import waits and then finds the first one's Blender.
  static std::mutex installing;
  const std::lock_guard lock(installing);
  if (auto found = find_blender(tools_dir)) return *found;
  return install_blender(tools_dir, settings);
}

}  // namespace ostrel::tool_downloader

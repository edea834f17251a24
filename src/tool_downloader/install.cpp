// The two ways a tool file reaches the tools folder: a copy placed beside the program, and a
// download checked against its digest. Both write a temporary file beside the target and move
// it onto the target only when it is complete.
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "tool_downloader/quiet_fs.h"
#include "tool_downloader/tool_downloader.h"
#include "util/ascii.h"
#include "util/http_client.h"
#include "util/sha256.h"

namespace ostrel::tool_downloader {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 1u << 20;  // 1 MiB
constexpr const char* kUserAgent = "OstrelVuriduzevIrezeza/0.1 tool bootstrap";
constexpr std::chrono::milliseconds kStallTimeout{30'000};
// No tool archive comes near this; a larger answer is not what the source promised.
constexpr std::uint64_t kMaxDownloadBytes = 4ull << 30;

std::string errno_text() { return platform::os_error_text(errno ? errno : EIO); }

expected<void, std::string> create_parent(const fs::path& target) {
  if (!target.has_parent_path()) return {};
  return platform::create_owner_only_directories(target.parent_path());
}

// The target with its last extension replaced ("yt-dlp" -> "yt-dlp.tmp",
// "ffmpeg.download.zip" -> "ffmpeg.download.download.tmp").
fs::path temp_beside(const fs::path& target, std::string_view extension) {
  fs::path p = target;
  p.replace_extension(std::string(extension));
  return p;
}

expected<void, std::string> move_onto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return unexpected(platform::os_error_text(ec.value()));
  return {};
}

}  // namespace

expected<void, std::string> make_executable(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  if (ec) return unexpected(platform::os_error_text(ec.value()));
  return {};
}

expected<void, std::string> install_local_tool_copy(const fs::path& copy, const fs::path& target,
                                                    const std::string& tool, const ToolProgress& progress) {
  if (auto made = create_parent(target); !made) return made;
  const fs::path temp = temp_beside(target, "tmp");
  std::ifstream in(copy, std::ios::binary);
  if (!in) return unexpected(errno_text());
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return unexpected(errno_text());
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(copy, ec);
  if (ec) return unexpected(platform::os_error_text(ec.value()));

  std::vector<char> buf(kPiece);
  std::uintmax_t copied = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    if (!out.write(buf.data(), n)) {
      const std::string why = errno_text();
      out.close();
      remove_quietly(temp);
      return unexpected(why);
    }
    copied += static_cast<std::uintmax_t>(n);
    const double whole = size == 0 ? 1.0 : static_cast<double>(size);
    if (progress)
      progress(ToolDownloadState::downloading(tool, static_cast<float>(std::min(1.0, copied / whole))));
  }
  if (in.bad()) {
    const std::string why = errno_text();
    out.close();
    remove_quietly(temp);
    return unexpected(why);
  }
  out.close();
  if (!out) {
    const std::string why = errno_text();
    remove_quietly(temp);
    return unexpected(why);
  }
  if (auto synced = platform::sync_file_to_disk(temp); !synced) {
    remove_quietly(temp);
    return synced;
  }
  if (auto exec = make_executable(temp); !exec) {
    remove_quietly(temp);
    return exec;
  }
  if (auto moved = move_onto(temp, target); !moved) {
    remove_quietly(temp);
    return moved;
  }
  return {};
}

expected<void, std::string> download_tool_file(const ToolSource& source, const fs::path& target,
                                               const std::string& tool, const ToolProgress& progress) {
  if (!util::is_sha256_hex(source.sha256))
    return unexpected(fmt::format("The {} download has no valid SHA-256 digest to check it against", tool));
  if (auto made = create_parent(target); !made) return made;
  const fs::path temp = temp_beside(target, "download.tmp");

  std::ofstream out;
  bool opened = false;
  std::string write_error;
  util::Sha256 digest;
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  std::optional<std::uint64_t> length;
  auto fraction = [&] {
    if (!length || *length < 2) return 0.f;
    return static_cast<float>(std::min(1.0, static_cast<double>(received) / static_cast<double>(*length)));
  };

  util::HttpRequest request;
  request.url = source.url;
  request.headers = {{"User-Agent", kUserAgent}};
  request.max_response_bytes = kMaxDownloadBytes;
  request.stall_timeout = kStallTimeout;
  // The file is created with the first piece: an answer refused by its status writes nothing.
  request.body_sink = [&](std::string_view piece, std::optional<std::uint64_t> announced) {
    if (!opened) {
      out.open(temp, std::ios::binary | std::ios::trunc);
      opened = true;
      if (!out) {
        write_error = errno_text();
        return false;
      }
    }
    if (!out.write(piece.data(), static_cast<std::streamsize>(piece.size()))) {
      write_error = errno_text();
      return false;
    }
    digest.update(piece);
    received += piece.size();
    length = announced;
    if (progress && received - reported >= kPiece) {
      reported = received;
      progress(ToolDownloadState::downloading(tool, fraction()));
    }
    return true;
  };

  util::HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(0);  // bounded by the stall time-out instead
  // The sources are the operator's own settings with a pinned digest, never an address a
  // caller hands in: a mirror on this machine is a valid source.
  options.allow_local_addresses = true;
  const util::HttpClient client(options);
  auto answer = client.send(request);
  if (!answer || !write_error.empty()) {
    if (out.is_open()) out.close();
    if (opened) remove_quietly(temp);
    return unexpected(!write_error.empty() ? write_error : answer.error());
  }
  if (!opened) out.open(temp, std::ios::binary | std::ios::trunc);  // an empty body
  out.close();
  if (!out) {
    const std::string why = errno_text();
    remove_quietly(temp);
    return unexpected(why);
  }
  if (progress && received != reported) progress(ToolDownloadState::downloading(tool, fraction()));
  if (auto synced = platform::sync_file_to_disk(temp); !synced) {
    remove_quietly(temp);
    return synced;
  }
  const std::string got = digest.finish_hex();
  if (!util::ascii_iequals(got, source.sha256)) {
    remove_quietly(temp);
    return unexpected(fmt::format("The {} download's checksum does not match: expected SHA-256 {}, got {}",
                                  tool, util::ascii_lower(source.sha256), got));
  }
  if (auto moved = move_onto(temp, target); !moved) {
    remove_quietly(temp);
    return moved;
  }
  return {};
}

}  // namespace ostrel::tool_downloader

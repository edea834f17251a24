// The update check, in order: the manifest (with its address rule), the version comparison, the
// announced size and digest, the version folder, the streamed download with its checks, the
// unpacking, the apply script and the hand-over; and the status file each outcome writes.
#include "updater/updater.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "json/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tool_downloader/tool_downloader.h"
#include "util/ascii.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/rfc3339.h"
#include "util/sha256.h"
#include "util/utf8.h"
#include "util/version.h"

template <>
struct ostrel::json::Describe<ostrel::updater::NativeUpdateInfo> {
  static const Record<ostrel::updater::NativeUpdateInfo>& record() {
    using I = ostrel::updater::NativeUpdateInfo;
    static const auto r =
        make_record<I>("NativeUpdateInfo", {
                                               field<&I::version>("version", defaulted),
                                               field<&I::linux_zip_url>("linuxZipUrl", defaulted),
                                               field<&I::size_bytes>("sizeBytes", defaulted),
                                               field<&I::sha256>("sha256", defaulted),
                                               field<&I::notes>("notes", defaulted),
                                               field<&I::required>("required", defaulted),
                                           });
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::updater::NativeUpdateManifest> {
  static const Record<ostrel::updater::NativeUpdateManifest>& record() {
    using M = ostrel::updater::NativeUpdateManifest;
    static const auto r = make_record<M>("NativeUpdateManifest", {field<&M::native>("native", defaulted)});
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::updater::NativeUpdateStatus> {
  static const Record<ostrel::updater::NativeUpdateStatus>& record() {
    using S = ostrel::updater::NativeUpdateStatus;
    static const auto r =
        make_record<S>("NativeUpdateStatus", {
                                                 field<&S::checked_at>("checkedAt"),
                                                 field<&S::current_version>("currentVersion"),
                                                 field<&S::latest_version>("latestVersion"),
                                                 field<&S::update_available>("updateAvailable"),
                                                 field<&S::required>("required"),
                                                 field<&S::notes>("notes"),
                                                 field<&S::downloaded_path>("downloadedPath"),
                                                 field<&S::apply_script_path>("applyScriptPath"),
                                                 field<&S::apply_started>("applyStarted"),
                                                 field<&S::error>("error"),
                                             });
    return r;
  }
};

namespace ostrel::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdaterTarget = "ostrel_runtime::updater";
// Each request, and each stretch of a download in which nothing arrives, may take this long.
constexpr auto kUpdateHttpTimeout = std::chrono::seconds(20);
constexpr int kMaxRedirectHops = 10;

UpdateError update_error(std::string message, std::vector<std::string> causes = {}) {
  return UpdateError{std::move(message), std::move(causes)};
}

std::string user_agent() { return fmt::format("OstrelRuntime/{}", runtime_version()); }

// "2026-12-16T23:46:53.120+00:00": the writer's UTC form with the numeric offset.
std::string status_time_now() {
  std::string t = format_rfc3339(UtcDateTime::now());
  if (!t.empty() && t.back() == 'Z') {
    t.pop_back();
    t += "+00:00";
  }
  return t;
}

std::string display_path(const fs::path& p) { return util::lossy_utf8(p.string()); }

NativeUpdateStatus status_of(const NativeUpdateInfo& info, bool available) {
  NativeUpdateStatus s;
  s.checked_at = status_time_now();
  s.current_version = std::string(runtime_version());
  s.latest_version = info.version;
  s.update_available = available;
  s.required = info.required;
  s.notes = info.notes;
  return s;
}

fs::path status_file(const fs::path& data_dir) { return data_dir / "updates" / "native-update-status.json"; }

bool is_redirect(long status) { return status >= 300 && status < 400; }
bool is_error_status(long status) { return status >= 400 && status <= 599; }

std::string status_error(long status, std::string_view url) {
  return fmt::format("HTTP status {} for url ({})", util::http_status_text(status), url);
}

// One GET through `client` that follows redirects itself, so that every hop passes the address
// rule before it is connected to. With a sink on the request, the final answer's body goes
// there; redirect bodies are dropped.
expected<util::HttpResponse, UpdateError> get_following(const util::HttpClient& client, std::string url,
                                                        util::HttpRequest request, std::string_view what) {
  std::string hop_what(what);
  const auto sink = request.body_sink;
  for (int hop = 0;; ++hop) {
    if (auto ok = check_update_address(url, hop_what); !ok) return unexpected(update_error(ok.error()));
    util::HttpRequest r = request;
    r.url = url;
    r.follow_redirects = false;
    long hop_status = 0;
    std::optional<std::string> refused;
    if (sink) {
      r.on_head = [&](long status, std::optional<std::uint64_t>) {
        hop_status = status;
        if (is_error_status(status)) {
          refused = status_error(status, url);
          return false;
        }
        return true;
      };
      r.body_sink = [&](std::string_view piece, std::optional<std::uint64_t> announced) {
        return is_redirect(hop_status) ? true : sink(piece, announced);
      };
    }
    auto answer = client.send(r);
    if (refused) return unexpected(update_error(*refused));
    if (!answer) return unexpected(update_error(answer.error()));
    if (is_error_status(answer->status)) return unexpected(update_error(status_error(answer->status, url)));
    if (!is_redirect(answer->status)) return std::move(*answer);
    if (answer->redirect_url.empty())
      return unexpected(update_error(fmt::format("HTTP status {} without a redirect address for url ({})",
                                                 util::http_status_text(answer->status), url)));
    if (hop + 1 >= kMaxRedirectHops)
      return unexpected(update_error(fmt::format("too many redirects for url ({})", url)));
    url = answer->redirect_url;
    hop_what = fmt::format("a redirect of {}", what);
  }
}

// Closes a C stream once.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Streams the package into `part`, hashing and writing each piece as it arrives; the size cap
// is checked before a piece is hashed or written. The file stays on failure (the next attempt
// truncates it).
expected<void, UpdateError> download_package(const util::HttpClient& client, const NativeUpdateInfo& info,
                                             const fs::path& part) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "wb"));
  if (!file)
    return unexpected(update_error(fmt::format("could not create {}", display_path(part)),
                                   {platform::os_error_text(errno)}));
  util::Sha256 digest;
  std::uint64_t total = 0;
  std::optional<UpdateError> failed;
  util::HttpRequest request;
  request.headers = {{"User-Agent", user_agent()}};
  request.max_response_bytes = std::numeric_limits<std::uint64_t>::max();  // the sink holds the cap
  request.stall_timeout = kUpdateHttpTimeout;
  request.body_sink = [&](std::string_view piece, std::optional<std::uint64_t>) {
    while (!piece.empty()) {
      const std::string_view chunk = piece.substr(0, kReadPieceBytes);
      piece.remove_prefix(chunk.size());
      total += chunk.size();
      if (total > kMaxPackageBytes) {
        failed = update_error("native update exceeded max size");
        return false;
      }
      digest.update(chunk);
      if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
        failed = update_error(fmt::format("could not write {}", display_path(part)),
                              {platform::os_error_text(errno)});
        return false;
      }
    }
    return true;
  };
  auto got = get_following(client, info.linux_zip_url, std::move(request), "the update package address");
  if (failed) return unexpected(std::move(*failed));
  if (!got) return unexpected(std::move(got.error()));
  if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
    return unexpected(update_error(fmt::format("could not write {}", display_path(part)),
                                   {platform::os_error_text(errno)}));
  file.reset();
  if (info.size_bytes != 0 && total != info.size_bytes)
    return unexpected(update_error(
        fmt::format("native update size mismatch: got {}, expected {}", total, info.size_bytes)));
  if (!util::ascii_iequals(digest.finish_hex(), info.sha256))
    return unexpected(update_error("native update sha256 mismatch"));
  return {};
}

// The first folder inside `extracted` in name order (the package's one top-level folder), else
// `extracted` itself.
fs::path source_folder(const fs::path& extracted) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::directory) folders.push_back(it->path());
  if (folders.empty()) return extracted;
  return *std::min_element(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
}

// The package unpacked into "extracted" of the version folder, made anew.
expected<fs::path, UpdateError> unpack_package(const fs::path& zip, const fs::path& version_dir) {
  const fs::path extracted = version_dir / "extracted";
  std::error_code ec;
  fs::remove_all(extracted, ec);
  if (auto made = platform::create_owner_only_directories(extracted); !made)
    return unexpected(
        update_error(fmt::format("could not create {}", display_path(extracted)), {made.error()}));
  if (auto ok = tool_downloader::extract_zip_archive(zip, extracted); !ok)
    return unexpected(update_error(fmt::format("could not unpack {}", display_path(zip)), {ok.error()}));
  return source_folder(extracted);
}

// Writes the apply script and starts it with /bin/sh, detached; the paths and the original
// arguments reach it only as arguments. Returns the script's path.
expected<fs::path, UpdateError> start_apply_script(const fs::path& version_dir, const fs::path& source_dir,
                                                   const std::vector<std::string>& original_args) {
  const std::optional<fs::path> exe = platform::current_executable_path();
  if (!exe) return unexpected(update_error("could not resolve the running executable's path"));
  const fs::path install_dir = exe->parent_path();
  if (install_dir.empty()) return unexpected(update_error("could not resolve current exe directory"));
  if (auto made = platform::create_owner_only_directories(version_dir); !made)
    return unexpected(
        update_error(fmt::format("could not create {}", display_path(version_dir)), {made.error()}));
  const fs::path script = version_dir / kApplyScriptName;
  if (auto ok = platform::write_file_atomic(script, apply_script_text()); !ok)
    return unexpected(update_error(fmt::format("could not write {}", display_path(script)), {ok.error()}));
  std::error_code ec;
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec)
    return unexpected(
        update_error(fmt::format("could not make {} executable", display_path(script)), {ec.message()}));
  if (!script.has_parent_path())
    return unexpected(update_error("could not resolve updater script directory"));
  const fs::path log_path = script.parent_path() / kApplyLogName;
  log::info(kUpdaterTarget, "Prepared native update apply script {} for install dir {} (log: {})",
            display_path(script), display_path(install_dir), display_path(log_path));

  std::vector<std::string> args = {
      script.string(),      "--process-id",      std::to_string(platform::current_process_id()),
      "--source-dir",       source_dir.string(), "--install-dir",
      install_dir.string(), "--exe-path",        exe->string(),
      "--log-path",         log_path.string(),   "--"};
  args.insert(args.end(), original_args.begin(), original_args.end());
  // The shell by its absolute path: a PATH entry must never choose the program that replaces
  // the installation.
  if (auto started = platform::spawn_detached("/bin/sh", args); !started)
    return unexpected(update_error("could not start the update apply script", {started.error()}));
  return script;
}

}  // namespace

std::string UpdateError::chain() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

expected<NativeUpdateManifest, std::string> parse_manifest(std::string_view text) {
  auto parsed = json::from_str<NativeUpdateManifest>(text);
  if (!parsed) return unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto cut = version.find_first_of(".-+");
    const std::string_view part = version.substr(0, cut);
    std::uint64_t value = 0;
    const bool digits =
        !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (ec != std::errc() || end != part.data() + part.size()) value = 0;
    }
    out.push_back(value);
    if (cut == std::string_view::npos) break;
    version.remove_prefix(cut + 1);
  }
  return out;
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  const auto a = version_numbers(offered);
  const auto b = version_numbers(running);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool is_plain_folder_name(std::string_view name) {
  if (name.empty() || util::trim_white(name).size() != name.size()) return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z'))
    return false;
  return name.find_first_not_of('.') != std::string_view::npos;
}

expected<void, std::string> check_update_address(std::string_view url, std::string_view what) {
  const std::string lower = util::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://")) {
    if (const auto host = util::url_host(url)) {
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address(*host, ec);
      if (!ec && address.is_loopback()) return {};
    }
  }
  return unexpected(
      fmt::format("{} must use https (plain http is accepted only for a loopback IP address)", what));
}

void write_update_status(const fs::path& file, const NativeUpdateStatus& status) {
  (void)platform::create_owner_only_directories(file.parent_path());
  (void)platform::write_file_atomic(file, json::to_text(status));
}

expected<UpdateOutcome, UpdateError> run_native_update(const UpdateCheck& check) {
  // One client for both requests. The update addresses are the operator's setting and the
  // maker's manifest, never a caller's input, and a test's fake answers on loopback; the address
  // rule above keeps plain http to loopback literals.
  util::HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(0);  // a package download is bounded by its stall time
  options.connect_timeout = kUpdateHttpTimeout;
  options.allow_local_addresses = true;
  options.resolve_overrides = check.resolve_overrides;
  const util::HttpClient client(std::move(options));

  util::HttpRequest manifest_request;
  manifest_request.headers = {{"User-Agent", user_agent()}};
  manifest_request.stall_timeout = kUpdateHttpTimeout;
  auto answer =
      get_following(client, check.manifest_url, std::move(manifest_request), "the update manifest address");
  if (!answer) return unexpected(std::move(answer.error()));
  auto manifest = parse_manifest(answer->body);
  if (!manifest) return unexpected(update_error(manifest.error()));
  const NativeUpdateInfo& info = manifest->native;

  if (util::trim_white(info.version).empty())
    return unexpected(update_error("native update manifest missing native.version"));
  const fs::path status_path = status_file(check.data_dir);
  if (!is_newer_version(info.version, runtime_version())) {
    log::info(kUpdaterTarget, "Ostrel Runtime is up to date ({})", runtime_version());
    write_update_status(status_path, status_of(info, false));
    return UpdateOutcome::UpToDate;
  }
  if (util::trim_white(info.linux_zip_url).empty()) {
    log::info(kUpdaterTarget,
              "Ostrel Runtime update {} is available, but no native download URL is published yet",
              info.version);
    write_update_status(status_path, status_of(info, true));
    return UpdateOutcome::NoDownload;
  }
  if (info.size_bytes > kMaxPackageBytes)
    return unexpected(update_error(fmt::format("native update too large: {} bytes", info.size_bytes)));
  if (info.sha256.size() != 64) return unexpected(update_error("native update manifest missing sha256"));
  if (!is_plain_folder_name(info.version))
    return unexpected(update_error("native update version is not usable as a folder name"));

  const fs::path version_dir = check.data_dir / "updates" / "native" / info.version;
  if (auto made = platform::create_owner_only_directories(version_dir); !made)
    return unexpected(
        update_error(fmt::format("could not create {}", display_path(version_dir)), {made.error()}));
  const fs::path zip = version_dir / kPackageFileName;
  const fs::path part = fs::path(zip).replace_extension(".zip.part");
  if (auto ok = download_package(client, info, part); !ok) return unexpected(std::move(ok.error()));
  std::error_code ec;
  fs::rename(part, zip, ec);
  if (ec)
    return unexpected(
        update_error(fmt::format("could not move {} into place", display_path(part)), {ec.message()}));

  auto source = unpack_package(zip, version_dir);
  if (!source) return unexpected(std::move(source.error()));
  auto script = start_apply_script(version_dir, *source, check.original_args);
  if (!script) return unexpected(std::move(script.error()));
  log::info(kUpdaterTarget,
            "Downloaded Ostrel Runtime update {}; updater helper will apply it and restart the app",
            info.version);
  NativeUpdateStatus status = status_of(info, true);
  status.downloaded_path = display_path(zip);
  status.apply_script_path = display_path(*script);
  status.apply_started = true;
  write_update_status(status_path, status);
  log::info(kUpdaterTarget, "Exiting current Ostrel Runtime process so updater helper can replace files");
  if (check.hand_over) check.hand_over();
  return UpdateOutcome::HandedOver;
}

void run_update_check(const UpdateCheck& check) {
  auto done = run_native_update(check);
  if (done) return;
  NativeUpdateStatus status;
  status.checked_at = status_time_now();
  status.current_version = std::string(runtime_version());
  status.error = done.error().message;
  write_update_status(status_file(check.data_dir), status);
  log::warn(kUpdaterTarget, "Native updater check failed: {}", done.error().chain());
}

}  // namespace ostrel::updater

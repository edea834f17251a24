// The updater: once per start it reads the maker's manifest, and when it offers a newer build
// with a package, downloads and verifies that package, unpacks it, starts the apply script and
// hands the process over to the orderly shutdown. Every outcome is written to
// "updates/native-update-status.json" in the data folder. It runs on its own thread and reads no
// shared state: everything it needs is in its UpdateCheck.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace ostrel::updater {

// The package may not be larger than this (1 GiB), as announced nor as received.
inline constexpr std::uint64_t kMaxPackageBytes = 1'073'741'824;
// The most the download reads (and hashes and writes) at once.
inline constexpr std::size_t kReadPieceBytes = 64 * 1024;
// Where the manifest is read from when the setting is absent or blank.
inline constexpr std::string_view kBuiltinManifestUrl =
    "https://updates.ostrel-runtime.app/native/latest.json";
// Names inside the version folder.
inline constexpr std::string_view kPackageFileName = "ostrel-runtime-linux-x86_64.zip";
inline constexpr std::string_view kApplyScriptName = "apply-ostrel-update.sh";
inline constexpr std::string_view kApplyLogName = "apply-ostrel-update.log";

// What the manifest says of the newest build (every key optional; a key given twice or a value
// of the wrong type fails the reading).
struct NativeUpdateInfo {
  std::string version;           // compared, names the version folder, reported as latestVersion
  std::string linux_zip_url;     // the package; blank: no download is published yet
  std::uint64_t size_bytes = 0;  // the package's size in bytes; 0: not given
  std::string sha256;            // the package's SHA-256 in hex, of either case
  std::string notes;
  bool required = false;  // reported only; never changes what the updater does
};

struct NativeUpdateManifest {
  NativeUpdateInfo native;  // absent: every field at its default
};

// The status file's record, written once per check; nothing in the program reads it back.
struct NativeUpdateStatus {
  std::string checked_at;  // RFC 3339 UTC with the offset "+00:00"
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  bool required = false;
  std::string notes;
  std::optional<std::string> downloaded_path;
  std::optional<std::string> apply_script_path;
  bool apply_started = false;
  std::optional<std::string> error;
};

// One check's inputs, handed over by start-up.
struct UpdateCheck {
  std::filesystem::path data_dir;
  std::string manifest_url;  // trimmed, or kBuiltinManifestUrl
  // The running program's command-line arguments (without the program), for its restart.
  std::vector<std::string> original_args;
  // Asks the program to shut down in order and exit with status 0 (settings saved, downloads
  // cancelled); returns at once. Empty in tests of the check alone.
  std::function<void()> hand_over;
  // Test-only name-to-loopback entries in curl's form, as the other outside clients take them.
  std::vector<std::string> resolve_overrides;
};

// A failed check: its own message, then the causes below it (a facility's reason).
struct UpdateError {
  std::string message;
  std::vector<std::string> causes;
  // The message and each cause, joined by ": ".
  std::string chain() const;
};

enum class UpdateOutcome { UpToDate, NoDownload, HandedOver };

// Body of the thread "ostrel-native-updater": one check; an error is written to the status
// file and logged at WARN. Returns once the check ended (after the hand-over was asked for).
void run_update_check(const UpdateCheck& check);

// One whole check. Writes the status on its good outcomes itself.
[[nodiscard]] expected<UpdateOutcome, UpdateError> run_native_update(const UpdateCheck& check);

// Writes the status (pretty, keys in record order, no final line break) through a temporary file
// beside it; its folder is made when missing. Failures are ignored.
void write_update_status(const std::filesystem::path& file, const NativeUpdateStatus& status);

// Reads a manifest text; the error is the reader's.
[[nodiscard]] expected<NativeUpdateManifest, std::string> parse_manifest(std::string_view text);

// The version's numbers: split at '.', '-' and '+' (empty parts count), each part its value when
// it is only ASCII digits that fit in 64 bits, else 0.
std::vector<std::uint64_t> version_numbers(std::string_view version);
// True when `offered` is newer than `running` (missing positions count as 0).
bool is_newer_version(std::string_view offered, std::string_view running);

// True when the version text can name one folder: not empty, no '/', '\' or NUL, no drive
// prefix, not dots only, no blank at either end.
bool is_plain_folder_name(std::string_view name);

// The address rule of every request and redirect hop: https, or plain http to a loopback IP
// literal. The error names `what` and https.
[[nodiscard]] expected<void, std::string> check_update_address(std::string_view url, std::string_view what);

// The apply script's fixed text.
std::string_view apply_script_text();

}  // namespace ostrel::updater

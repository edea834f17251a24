// Whole-file reading, the one crash-safe way every data file is written, the clean-up of what
// an interrupted write leaves behind, and owner-only files and folders.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace ostrel::platform {

// Writes bytes to path through a temporary file in the same folder (".<name>.tmp-<pid>-<n>")
// that is flushed to disk and then renamed over the target, so that a reader (or the next start
// after a crash) sees either the old or the new content, never a part of it. The folder must
// exist. The file is readable and writable by its owner alone (0600): every data file the
// program writes is. The temporary file is locked while it exists, so a clean-up at start can
// tell a live write from a dead one. On failure the target is untouched and no temporary file
// is left behind. Errors read like "No space left on device (os error 28)".
[[nodiscard]] expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                            std::string_view bytes);

// Removes from `folder` (not below it) the temporary files of writes that never finished: names
// of the form write_file_atomic uses, and the older "<name>.json.tmp", that no live process
// holds. Returns the paths removed; an unreadable folder gives none.
std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& folder);

// Reads the whole file; errors read like "No such file or directory (os error 2)". Only a
// regular file is read: a pipe or a device in its place is refused at once, never waited on.
[[nodiscard]] expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Moves a data file that cannot be read out of the way of the next save: renamed in its folder
// to "<name>.corrupt-<unix_ms>" (a "-<n>" suffix when that name is taken). Returns the new
// path, or the rename's error.
expected<std::filesystem::path, std::string> move_aside_corrupt(const std::filesystem::path& path);

// Creates the folder with its missing parents; every folder created here is owner-only
// (0700). An existing folder is left as it is.
[[nodiscard]] expected<void, std::string> create_owner_only_directories(const std::filesystem::path& dir);

// Creates a new file owner-only (0600) and opens it for writing; fails (EEXIST) when the name
// is taken, so an existing file or a link in its place is never written through. Null on
// failure (errno set).
std::FILE* create_owner_only_file(const std::filesystem::path& path);

// Reserves disk blocks for bytes [offset, offset + length) of an open file ahead of its writes,
// which then cost less than a file grown page by page; the file's size grows to cover them
// (set_file_size gives it its true size once written). False where the file system cannot do
// it or has no room for it: the writes then go on without it and meet the same limits.
bool preallocate_file(std::FILE* file, std::uint64_t offset, std::uint64_t length);

// Gives an open file the size `size` (after its buffered bytes are flushed), cutting off what
// lies past it; false on failure (errno set).
[[nodiscard]] bool set_file_size(std::FILE* file, std::uint64_t size);

// Makes a file another program wrote (a thumbnail, a merged download) owner-only (0600),
// without following a link in its place.
[[nodiscard]] expected<void, std::string> make_owner_only(const std::filesystem::path& path);

// Opens a file for appending, creating it owner-only (0600) when missing; null on failure
// (errno set).
std::FILE* open_owner_only_for_append(const std::filesystem::path& path);

// Flushes a file's written content to the disk (after it was written and closed), so that a
// rename onto its final name never publishes a file whose data a crash could still lose.
expected<void, std::string> sync_file_to_disk(const std::filesystem::path& path);

// The text of an OS error code in the same form.
std::string os_error_text(int code);

}  // namespace ostrel::platform

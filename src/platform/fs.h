// Whole-file reading and the one crash-safe way every data file is written.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace ostrel::platform {

// Writes bytes to path through a temporary file in the same folder that is flushed to disk and
// then renamed over the target, so that a reader (or the next start after a crash) sees either
// the old or the new content, never a part of it. The folder must exist. With owner_only the
// file is readable and writable by its owner alone (0600); otherwise the usual mode (0666 less
// the umask). On failure the target is untouched and no temporary file is left behind. Errors
// read like "Permission denied (os error 13)".
expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                              bool owner_only);

// Reads the whole file; errors read like "No such file or directory (os error 2)".
expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The text of an OS error code in the same form.
std::string os_error_text(int code);

}  // namespace ostrel::platform

// Runs a piece of a test while a folder refuses every write, whoever the test runs as. Folder
// permissions do not bind root, so where the test may make mount namespaces (root) the folder is
// bound read-only in a mount namespace of one thread of its own; elsewhere the folder's write
// permission is taken away for the call.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "util/expected.h"

namespace ostrel::test {

// Calls `fn` (on another thread) while `folder` cannot be written, and waits for it. The error
// says why the folder could not be made unwritable; `fn` has not run then.
expected<void, std::string> with_unwritable_folder(const std::filesystem::path& folder,
                                                   const std::function<void()>& fn);

}  // namespace ostrel::test

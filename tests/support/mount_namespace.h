// Private mount namespaces for tests that must change what a path shows without touching the
// machine: the calling thread leaves the process's mount namespace for a private copy, where
// mounts made afterwards are seen only by that thread and by the processes it starts. Needs the
// right to make mount namespaces (root here).
//
//   std::thread t([&] {
//     if (auto entered = enter_private_mount_namespace(); !entered) ...  // says why not
//     // mounts here, then processes started from this thread see them
//   });
#pragma once
#include <functional>
#include <string>

#include "util/expected.h"

namespace ostrel::test {

// On the calling thread: a private copy of the mount namespace, whose mounts never propagate
// back. On failure the thread stays where it was; the error names the step and the reason.
expected<void, std::string> enter_private_mount_namespace();

// Runs `fn` on a thread of its own in a private mount namespace where /dev/shm is an empty
// tmpfs, and waits for it: shared-memory objects that `fn` and the processes it starts make,
// find and remove are apart from every other program's on the machine. The error says why the
// namespace could not be made; `fn` has not run then.
expected<void, std::string> with_private_shared_memory(const std::function<void()>& fn);

}  // namespace ostrel::test

// Processes seen through /proc, for tests that prove a run leaves nothing behind.
#pragma once
#include <chrono>
#include <vector>

namespace ostrel::test {

// The processes whose parent is `parent` (zombies included).
std::vector<int> children_of(int parent);
// The children of this test program.
std::vector<int> own_children();
// True when `pid` is gone or a zombie (ended, its parent not yet told).
bool process_ended(int pid);
// Waits up to timeout for process_ended(pid). The ended process belongs to another parent, so
// no notification exists to wait on; /proc is read every few milliseconds.
bool wait_until_ended(int pid, std::chrono::milliseconds timeout);

}  // namespace ostrel::test

// How many files and sockets the process may hold open at once.
#pragma once
#include <cstdint>

namespace ostrel::platform {

// Raises the process's own limit on open descriptors to the most the system allows it (the
// soft limit to the hard one) and returns the limit now in force; 0 when it cannot be read.
std::uint64_t raise_open_file_limit();

// The limit in force now; 0 when it cannot be read (or there is none).
std::uint64_t open_file_limit();

}  // namespace ostrel::platform

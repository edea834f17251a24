// Files opened read-only beneath a folder without following any link on the way, so that a
// link swapped in between a check and the open can never lead out of the folder: the opened
// descriptor is what is checked and then read.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

class ConfinedFile {
 public:
  enum class Kind { Regular, Directory, Other };

  ConfinedFile() = default;
  ConfinedFile(ConfinedFile&& other) noexcept;
  ConfinedFile& operator=(ConfinedFile&& other) noexcept;
  ConfinedFile(const ConfinedFile&) = delete;
  ConfinedFile& operator=(const ConfinedFile&) = delete;
  ~ConfinedFile();

  // What the opened entry is, its size in bytes and its last change, read from the descriptor.
  Kind kind() const { return kind_; }
  std::uint64_t size() const { return size_; }
  std::chrono::system_clock::time_point modified() const { return modified_; }

  // Reads up to `size` bytes at `offset`; 0 at the end of the file. Called from any thread
  // (one reader at a time).
  [[nodiscard]] expected<std::size_t, std::string> read_at(std::uint64_t offset, char* data,
                                                           std::size_t size) const;

  // Internal: the descriptor and its facts, set by open_beneath.
  ConfinedFile(int descriptor, Kind kind, std::uint64_t size, std::chrono::system_clock::time_point modified)
      : fd_(descriptor), kind_(kind), size_(size), modified_(modified) {}

 private:
  int fd_ = -1;
  Kind kind_ = Kind::Other;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point modified_{};
};

enum class ConfinedOpenError {
  NotFound,  // nothing of that name, or a component that is not a folder
  Refused,   // a link on the way, or a name that would leave the folder
  Failed,    // any other failure (permissions, descriptors)
};

// How the path below the folder is walked: the kernel's confined lookup where it has one
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), else one component at a time, each
// opened without following a link. Tests choose the walk to cover both.
enum class ConfinedWalk { Best, PerComponent };

// Opens `relative` (plain names only: no "..", no root) beneath `folder`. The folder itself may
// be reached through links; nothing below it is followed. A FIFO or device is opened without
// waiting and reported as Kind::Other.
[[nodiscard]] expected<ConfinedFile, ConfinedOpenError> open_beneath(const std::filesystem::path& folder,
                                                                     const std::filesystem::path& relative,
                                                                     ConfinedWalk walk = ConfinedWalk::Best);

}  // namespace ostrel::platform

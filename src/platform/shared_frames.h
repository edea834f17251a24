// Frames shared with another process: one buffer is a named shared-memory object holding a
// 4096-byte header and the pixels of one frame, with a keyed lock word in the header that the
// producer and the consumer hand the buffer back and forth with.
//
// The layout (every number little-endian):
//   0 magic "OSTFRAME"      8 u32 version (1)       12 u32 header size (4096)
//   16 u32 width            20 u32 height           24 u32 row bytes     28 u32 format (87, BGRA)
//   32 u64 handle           40 u64 generation       48 u32 creator pid   52 u32 index (0 A, 1 B)
//   56 u64 frame sequence (the pair-wide number of the frame held; 0 before the first)
//   64 u32 lock word: the key the buffer is free for, or 0x80000000 | key while it is held
// Pixels start at byte 4096, rows top first, each pixel B G R A.
//
// The object of handle h is "/ostrel-frame-{h:08x}", created exclusively and owner-only.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

inline constexpr std::size_t kSharedFrameHeaderBytes = 4096;
inline constexpr std::uint32_t kSharedFrameVersion = 1;
inline constexpr std::uint32_t kSharedFrameFormatBgra8 = 87;
inline constexpr std::uint32_t kSharedFrameHeldBit = 0x80000000u;

// The object name of a handle: "/ostrel-frame-0000abcd".
std::string shared_frame_name(std::uint64_t handle);

// What a header says (the lock word aside).
struct SharedFrameHeader {
  std::uint32_t version = 0;
  std::uint32_t header_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_bytes = 0;
  std::uint32_t format = 0;
  std::uint64_t handle = 0;
  std::uint64_t generation = 0;
  std::uint32_t creator_pid = 0;
  std::uint32_t index = 0;
  std::uint64_t sequence = 0;
};

// A failed system call: the step that failed ("shm_open", "ftruncate", "mmap") and the system's
// message for it with its errno ("Permission denied (errno 13)").
struct SharedFrameError {
  std::string step;
  std::string message;
};

// One mapped buffer. The creator's handle unlinks the object when it goes; a consumer's only
// unmaps. A mapping stays valid after the object was unlinked, until it is unmapped.
class SharedFrameBuffer {
 public:
  // Creates a new object under a random non-zero handle below 2^32 (drawn again when the name is
  // taken), sized for width x height BGRA pixels, with its header written and the lock word 0.
  static expected<SharedFrameBuffer, SharedFrameError> create(std::uint32_t width, std::uint32_t height,
                                                              std::uint64_t generation, std::uint32_t index);
  // Maps an existing object for reading and writing (the consumer side). Refuses an object whose
  // header is not a frame header of this version or whose size does not hold its pixels.
  static expected<SharedFrameBuffer, SharedFrameError> open(std::uint64_t handle);

  SharedFrameBuffer(SharedFrameBuffer&& other) noexcept;
  SharedFrameBuffer& operator=(SharedFrameBuffer&& other) noexcept;
  SharedFrameBuffer(const SharedFrameBuffer&) = delete;
  SharedFrameBuffer& operator=(const SharedFrameBuffer&) = delete;
  ~SharedFrameBuffer();

  std::uint64_t handle() const { return handle_; }
  SharedFrameHeader header() const;
  // The pixel area: height rows of width x 4 bytes.
  std::span<std::uint8_t> pixels();
  std::span<const std::uint8_t> pixels() const;
  void set_sequence(std::uint64_t sequence);

  // Takes the buffer when it is free for `key`, waiting up to `timeout` for that (on a futex in
  // the shared page); false on time-out.
  bool acquire(std::uint32_t key, std::chrono::milliseconds timeout);
  // Gives the buffer back, free for `key`, and wakes whoever waits on it.
  void release(std::uint32_t key);
  std::uint32_t lock_word() const;

 private:
  SharedFrameBuffer() = default;
  void reset();
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t handle_ = 0;
  bool owner_ = false;
};

// Removes this user's "ostrel-frame-*" objects whose creator process no longer runs (left by a
// run that crashed); returns how many went.
std::size_t remove_orphaned_shared_frames();

// Whether an object of this handle exists (tests and diagnostics).
bool shared_frame_exists(std::uint64_t handle);

}  // namespace ostrel::platform

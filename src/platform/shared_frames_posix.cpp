// Shared frames over POSIX shared memory (shm_open, mmap) with the lock word waited on through a
// process-shared futex.
#include "platform/shared_frames.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/random.h"

namespace ostrel::platform {

namespace {

constexpr char kMagic[8] = {'O', 'S', 'T', 'F', 'R', 'A', 'M', 'E'};
constexpr std::string_view kNamePrefix = "ostrel-frame-";
constexpr std::size_t kLockOffset = 64;
constexpr std::size_t kSequenceOffset = 56;
constexpr int kHandleDraws = 32;

std::string errno_text(int error) { return fmt::format("{} (errno {})", std::strerror(error), error); }

SharedFrameError failure(std::string step, int error) { return {std::move(step), errno_text(error)}; }

template <class T>
void put(std::uint8_t* base, std::size_t offset, T value) {
  // The host is little-endian (x86-64, aarch64): the header's numbers are stored as they are.
  std::memcpy(base + offset, &value, sizeof value);
}

template <class T>
T get(const std::uint8_t* base, std::size_t offset) {
  T value{};
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

std::atomic_ref<std::uint32_t> lock_ref(std::uint8_t* base) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + kLockOffset));
}

std::uint64_t draw_handle() {
  for (;;) {
    std::uint32_t value = 0;
    if (!fill_random(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value))) return 0;
    if (value != 0) return value;
  }
}

std::size_t frame_bytes(std::uint32_t width, std::uint32_t height) {
  return kSharedFrameHeaderBytes + std::size_t{width} * 4 * std::size_t{height};
}

// Waits while the word still holds `seen`, at most `timeout`; any wake-up or time-out returns.
void futex_wait(std::uint32_t* word, std::uint32_t seen, std::chrono::nanoseconds timeout) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  // Not FUTEX_PRIVATE_FLAG: the word lives in memory other processes map.
  (void)::syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void futex_wake_all(std::uint32_t* word) {
  (void)::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

std::string shared_frame_name(std::uint64_t handle) { return fmt::format("/ostrel-frame-{:08x}", handle); }

expected<SharedFrameBuffer, SharedFrameError> SharedFrameBuffer::create(std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        std::uint64_t generation,
                                                                        std::uint32_t index) {
  int fd = -1;
  std::uint64_t handle = 0;
  for (int attempt = 0; attempt < kHandleDraws && fd < 0; ++attempt) {
    handle = draw_handle();
    if (handle == 0) return unexpected(SharedFrameError{"getrandom", errno_text(errno)});
    fd = ::shm_open(shared_frame_name(handle).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return unexpected(failure("shm_open", errno));
  }
  if (fd < 0) return unexpected(failure("shm_open", EEXIST));
  const std::string name = shared_frame_name(handle);
  const std::size_t size = frame_bytes(width, height);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int error = errno;
    ::close(fd);
    ::shm_unlink(name.c_str());
    return unexpected(failure("ftruncate", error));
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int map_error = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) {
    ::shm_unlink(name.c_str());
    return unexpected(failure("mmap", map_error));
  }
  SharedFrameBuffer b;
  b.base_ = static_cast<std::uint8_t*>(mapped);
  b.size_ = size;
  b.handle_ = handle;
  b.owner_ = true;
  std::memset(b.base_, 0, kSharedFrameHeaderBytes);
  put<std::uint32_t>(b.base_, 8, kSharedFrameVersion);
  put<std::uint32_t>(b.base_, 12, static_cast<std::uint32_t>(kSharedFrameHeaderBytes));
  put<std::uint32_t>(b.base_, 16, width);
  put<std::uint32_t>(b.base_, 20, height);
  put<std::uint32_t>(b.base_, 24, width * 4);
  put<std::uint32_t>(b.base_, 28, kSharedFrameFormatBgra8);
  put<std::uint64_t>(b.base_, 32, handle);
  put<std::uint64_t>(b.base_, 40, generation);
  put<std::uint32_t>(b.base_, 48, static_cast<std::uint32_t>(current_process_id()));
  put<std::uint32_t>(b.base_, 52, index);
  // The magic goes last: a header with it is whole.
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(b.base_, kMagic, sizeof kMagic);
  return b;
}

expected<SharedFrameBuffer, SharedFrameError> SharedFrameBuffer::open(std::uint64_t handle) {
  const std::string name = shared_frame_name(handle);
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return unexpected(failure("shm_open", errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return unexpected(failure("fstat", error));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < kSharedFrameHeaderBytes) {
    ::close(fd);
    return unexpected(SharedFrameError{"header", fmt::format("object of {} bytes holds no header", size)});
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int map_error = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) return unexpected(failure("mmap", map_error));
  SharedFrameBuffer b;
  b.base_ = static_cast<std::uint8_t*>(mapped);
  b.size_ = size;
  b.handle_ = handle;
  const SharedFrameHeader h = b.header();
  if (std::memcmp(b.base_, kMagic, sizeof kMagic) != 0 || h.version != kSharedFrameVersion ||
      h.header_bytes != kSharedFrameHeaderBytes || h.row_bytes != h.width * 4 ||
      frame_bytes(h.width, h.height) > size)
    return unexpected(SharedFrameError{"header", "not a shared frame of this version"});
  return b;
}

SharedFrameBuffer::SharedFrameBuffer(SharedFrameBuffer&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      handle_(std::exchange(o.handle_, 0)),
      owner_(std::exchange(o.owner_, false)) {}

SharedFrameBuffer& SharedFrameBuffer::operator=(SharedFrameBuffer&& o) noexcept {
  if (this != &o) {
    reset();
    base_ = std::exchange(o.base_, nullptr);
    size_ = std::exchange(o.size_, 0);
    handle_ = std::exchange(o.handle_, 0);
    owner_ = std::exchange(o.owner_, false);
  }
  return *this;
}

SharedFrameBuffer::~SharedFrameBuffer() { reset(); }

void SharedFrameBuffer::reset() {
  if (base_) ::munmap(base_, size_);
  if (owner_) ::shm_unlink(shared_frame_name(handle_).c_str());
  base_ = nullptr;
  size_ = 0;
  owner_ = false;
}

SharedFrameHeader SharedFrameBuffer::header() const {
  SharedFrameHeader h;
  if (!base_) return h;
  h.version = get<std::uint32_t>(base_, 8);
  h.header_bytes = get<std::uint32_t>(base_, 12);
  h.width = get<std::uint32_t>(base_, 16);
  h.height = get<std::uint32_t>(base_, 20);
  h.row_bytes = get<std::uint32_t>(base_, 24);
  h.format = get<std::uint32_t>(base_, 28);
  h.handle = get<std::uint64_t>(base_, 32);
  h.generation = get<std::uint64_t>(base_, 40);
  h.creator_pid = get<std::uint32_t>(base_, 48);
  h.index = get<std::uint32_t>(base_, 52);
  h.sequence = get<std::uint64_t>(base_, kSequenceOffset);
  return h;
}

std::span<std::uint8_t> SharedFrameBuffer::pixels() {
  if (!base_) return {};
  return {base_ + kSharedFrameHeaderBytes, size_ - kSharedFrameHeaderBytes};
}

std::span<const std::uint8_t> SharedFrameBuffer::pixels() const {
  if (!base_) return {};
  return {base_ + kSharedFrameHeaderBytes, size_ - kSharedFrameHeaderBytes};
}

void SharedFrameBuffer::set_sequence(std::uint64_t sequence) {
  if (base_) put<std::uint64_t>(base_, kSequenceOffset, sequence);
}

bool SharedFrameBuffer::acquire(std::uint32_t key, std::chrono::milliseconds timeout) {
  if (!base_) return false;
  auto word = lock_ref(base_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint32_t seen = word.load(std::memory_order_acquire);
    if (seen == key &&
        word.compare_exchange_strong(seen, kSharedFrameHeldBit | key, std::memory_order_acq_rel))
      return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    futex_wait(reinterpret_cast<std::uint32_t*>(base_ + kLockOffset), seen, left);
  }
}

void SharedFrameBuffer::release(std::uint32_t key) {
  if (!base_) return;
  lock_ref(base_).store(key & ~kSharedFrameHeldBit, std::memory_order_release);
  futex_wake_all(reinterpret_cast<std::uint32_t*>(base_ + kLockOffset));
}

std::uint32_t SharedFrameBuffer::lock_word() const {
  if (!base_) return 0;
  return lock_ref(base_).load(std::memory_order_acquire);
}

std::size_t remove_orphaned_shared_frames() {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(kNamePrefix)) continue;
    const std::string name = "/" + file;
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) continue;
    struct stat st {};
    std::uint8_t head[kSharedFrameHeaderBytes] = {};
    const bool mine = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                      static_cast<std::size_t>(st.st_size) >= kSharedFrameHeaderBytes &&
                      ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                      std::memcmp(head, kMagic, sizeof kMagic) == 0;
    ::close(fd);
    if (!mine) continue;
    const auto pid = static_cast<pid_t>(get<std::uint32_t>(head, 48));
    const bool running = pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
    if (running) continue;
    if (::shm_unlink(name.c_str()) == 0) ++removed;
  }
  return removed;
}

bool shared_frame_exists(std::uint64_t handle) {
  const int fd = ::shm_open(shared_frame_name(handle).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace ostrel::platform

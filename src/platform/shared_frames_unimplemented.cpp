// Systems without shared frames: every buffer fails to be made or opened, so the offscreen mode
// renders and publishes nothing.
#include "platform/shared_frames.h"

#include <fmt/format.h>

namespace ostrel::platform {

std::string shared_frame_name(std::uint64_t handle) { return fmt::format("/ostrel-frame-{:08x}", handle); }

expected<SharedFrameBuffer, SharedFrameError> SharedFrameBuffer::create(std::uint32_t, std::uint32_t,
                                                                        std::uint64_t, std::uint32_t) {
  return unexpected(SharedFrameError{"shm_open", "unsupported on this system"});
}

expected<SharedFrameBuffer, SharedFrameError> SharedFrameBuffer::open(std::uint64_t) {
  return unexpected(SharedFrameError{"shm_open", "unsupported on this system"});
}

SharedFrameBuffer::SharedFrameBuffer(SharedFrameBuffer&&) noexcept = default;
SharedFrameBuffer& SharedFrameBuffer::operator=(SharedFrameBuffer&&) noexcept = default;
SharedFrameBuffer::~SharedFrameBuffer() = default;
void SharedFrameBuffer::reset() {}
SharedFrameHeader SharedFrameBuffer::header() const { return {}; }
std::span<std::uint8_t> SharedFrameBuffer::pixels() { return {}; }
std::span<const std::uint8_t> SharedFrameBuffer::pixels() const { return {}; }
void SharedFrameBuffer::set_sequence(std::uint64_t) {}
bool SharedFrameBuffer::acquire(std::uint32_t, std::chrono::milliseconds) { return false; }
void SharedFrameBuffer::release(std::uint32_t) {}
std::uint32_t SharedFrameBuffer::lock_word() const { return 0; }
std::size_t remove_orphaned_shared_frames() { return 0; }
bool shared_frame_exists(std::uint64_t) { return false; }

}  // namespace ostrel::platform

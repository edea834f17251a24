// Creation of the shared pair and publication of a frame into it.
#include "dxgi_bridge/dxgi_bridge.h"

#include <limits>

#include <fmt/format.h>

#include "platform/process.h"
#include "util/log.h"

namespace ostrel::dxgi_bridge {

namespace {

constexpr std::string_view kFormat = "bgra8_unorm";

// "shm_open (A): No space left on device (errno 28)": the failed step, the buffer, the cause.
std::string step_text(const platform::SharedFrameError& e, char buffer) {
  return fmt::format("{} ({}): {}", e.step, buffer, e.message);
}

std::optional<DxgiSharedTextures> creation_failed(SharedTextureInfo& info, const std::string& text) {
  log::error(kLogTarget, "Failed to create shared frames: {}", text);
  info.handle_a = 0;
  info.handle_b = 0;
  info.state = SharedTextureState::Unavailable;
  return std::nullopt;
}

}  // namespace

std::string_view shared_texture_state_name(SharedTextureState state) {
  switch (state) {
    case SharedTextureState::Published:
      return "published";
    case SharedTextureState::Connected:
      return "connected";
    case SharedTextureState::Lost:
      return "lost";
    case SharedTextureState::Unavailable:
      break;
  }
  return "unavailable";
}

std::optional<DxgiSharedTextures> create_dxgi_shared_textures(std::uint32_t width, std::uint32_t height,
                                                              SharedTextureInfo& info,
                                                              const gpu::Device& device) {
  info.texture_format = std::string(kFormat);
  info.texture_width = width;
  info.texture_height = height;
  info.runtime_pid = static_cast<std::uint32_t>(platform::current_process_id());
  const std::uint64_t generation = info.handle_generation == std::numeric_limits<std::uint64_t>::max()
                                       ? info.handle_generation
                                       : info.handle_generation + 1;
  if (!device) return creation_failed(info, "the GPU layer offers no device to share frames from");
  if (width == 0 || height == 0)
    return creation_failed(info, fmt::format("a frame of {}x{} pixels cannot be shared", width, height));
  auto a = platform::SharedFrameBuffer::create(width, height, generation, 0);
  if (!a) return creation_failed(info, step_text(a.error(), 'A'));
  auto b = platform::SharedFrameBuffer::create(width, height, generation, 1);
  if (!b) return creation_failed(info, step_text(b.error(), 'B'));  // A goes with its handle

  info.handle_a = a->handle();
  info.handle_b = b->handle();
  info.handle_generation = generation;
  // One adapter and no adapter identifier to speak of: the buffers live in this machine's memory.
  info.adapter_luid_low = 0;
  info.adapter_luid_high = 0;
  info.state = SharedTextureState::Unavailable;
  log::info(kLogTarget, "Shared frames created: handle_a={:#x}, handle_b={:#x}, generation={}, LUID={}/{}",
            info.handle_a, info.handle_b, generation, info.adapter_luid_low, info.adapter_luid_high);
  return DxgiSharedTextures(std::move(*a), std::move(*b));
}

bool publish_frame(DxgiSharedTextures& pair, gpu::Queue& queue, const gpu::Texture& target,
                   bool consumer_attached) {
  platform::SharedFrameBuffer& dest = pair.write_index == 0 ? pair.texture_a : pair.texture_b;
  const platform::SharedFrameHeader header = dest.header();
  if (!target || target.size() != gpu::Extent2d{header.width, header.height}) {
    const gpu::Extent2d size = target ? target.size() : gpu::Extent2d{0, 0};
    log::error(kLogTarget, "Failed to read back the offscreen frame: {}",
               fmt::format("the target of {}x{} does not fit shared frames of {}x{}", size.width, size.height,
                           header.width, header.height));
    return false;
  }
  if (consumer_attached && !dest.acquire(kRuntimeKey, kKeyedMutexTimeout)) {
    log::warn(kLogTarget, "Shared frame keyed mutex acquire timed out; frame not published");
    return false;
  }
  if (auto read = queue.read_texture_bgra_into(target, dest.pixels()); !read) {
    log::error(kLogTarget, "Failed to read back the offscreen frame: {}", read.error());
    // Nothing new is in it: the buffer stays the runtime's to write.
    if (consumer_attached) dest.release(kRuntimeKey);
    return false;
  }
  dest.set_sequence(++pair.sequence);
  if (consumer_attached) dest.release(kConsumerKey);
  pair.write_index = 1 - pair.write_index;
  return true;
}

}  // namespace ostrel::dxgi_bridge

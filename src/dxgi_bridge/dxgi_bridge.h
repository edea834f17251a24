// The shared frames of the offscreen (Intuiface) mode: the record of the pair that the consumer
// endpoints and the status show (`SharedTextureInfo`, in the shared state), and the pair itself
// (`DxgiSharedTextures`, owned by the offscreen loop), into which each finished frame of the
// renderer's target is copied for one consumer process. On this platform the two "textures" are
// the shared-memory buffers of platform/shared_frames.h, A and B, written in turn; each buffer's
// keyed lock hands it between the runtime (takes key 0, gives back key 1 once it holds a new
// frame) and an attached consumer (takes key 1, gives back key 0 once read).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/gpu.h"
#include "platform/shared_frames.h"

namespace ostrel::dxgi_bridge {

inline constexpr std::string_view kLogTarget = "ostrel_runtime::dxgi_bridge";
// How long one publication waits for the consumer to give a buffer back.
inline constexpr std::chrono::milliseconds kKeyedMutexTimeout{16};
// The keys of the hand-over: the runtime writes a buffer it took with kRuntimeKey and hands it on
// with kConsumerKey; the consumer does the reverse.
inline constexpr std::uint32_t kRuntimeKey = 0;
inline constexpr std::uint32_t kConsumerKey = 1;

enum class SharedTextureState : std::uint8_t { Unavailable = 0, Published = 1, Connected = 2, Lost = 3 };

// "unavailable", "published", "connected", "lost": the JSON form everywhere it is shown.
std::string_view shared_texture_state_name(SharedTextureState state);

// The shared-frame record in the shared state, behind its own lock. Written by the
// offscreen loop (creation, first publication), the consumer endpoints (attach, heartbeat,
// detach), the app tick (heartbeat time-out) and the shutdown; read by the state report and the
// status.
struct SharedTextureInfo {
  std::uint64_t handle_a = 0;  // handle of buffer A ("/ostrel-frame-{:08x}"); 0 when there is none
  std::uint64_t handle_b = 0;
  std::uint64_t handle_generation = 0;  // raised by one at each successful creation
  std::uint32_t texture_width = 0;      // pixels
  std::uint32_t texture_height = 0;
  std::string texture_format;  // "bgra8_unorm" once a creation was tried; empty before
  std::uint32_t adapter_luid_low = 0;
  std::int32_t adapter_luid_high = 0;
  std::uint32_t runtime_pid = 0;
  bool consumer_attached = false;  // a consumer has attached and not gone since
  // The attach or the consumer's latest heartbeat; absent while no consumer is attached.
  std::optional<std::chrono::steady_clock::time_point> last_heartbeat;
  SharedTextureState state = SharedTextureState::Unavailable;
};

// ---- The one consumer -------------------------------------------------------------------------
// The changes the consumer's attach, heartbeat and detach make to the record, each under the
// caller's write lock of the record; a refusal leaves the record as it was.

// Why an attach or a heartbeat was refused.
enum class ConsumerRefusal : std::uint8_t {
  AlreadyAttached,  // "A consumer is already attached"
  NotPublished,     // "Shared textures are not published yet"
  NotAttached,      // "No consumer attached"
};
// The refusal's sentence, as given beside each value above.
std::string_view consumer_refusal_text(ConsumerRefusal refusal);

// Attach: refused while a consumer is attached, then unless the pair is published with both
// handles and a generation; else the consumer is attached at `now` and the pair connected.
[[nodiscard]] std::optional<ConsumerRefusal> attach_consumer(SharedTextureInfo& info,
                                                             std::chrono::steady_clock::time_point now);
// Heartbeat: refused without an attached consumer; else the heartbeat time becomes `now`.
[[nodiscard]] std::optional<ConsumerRefusal> consumer_heartbeat(SharedTextureInfo& info,
                                                                std::chrono::steady_clock::time_point now);
// Detach: never refused; the pair is lost when a consumer was attached or the state said connected.
void detach_consumer(SharedTextureInfo& info);

// The pair of shared buffers. Owned by the offscreen loop's thread alone; dropping it unmaps and
// unlinks both buffers (a consumer's mapping stays valid until the consumer unmaps it).
class DxgiSharedTextures {
 public:
  DxgiSharedTextures(platform::SharedFrameBuffer a, platform::SharedFrameBuffer b)
      : texture_a(std::move(a)), texture_b(std::move(b)) {}

  // Which buffer receives the next frame: 0 = A, 1 = B.
  std::uint32_t write_index = 0;
  // Frames published into the pair so far; the last one's number is in its buffer's header.
  std::uint64_t sequence = 0;
  platform::SharedFrameBuffer texture_a;
  platform::SharedFrameBuffer texture_b;
};

// Loop thread, with the shared state's write lock held (the caller passes the record). Makes a
// new pair of width x height for the renderer's device and writes the record: on success the
// handles, the next generation and the adapter's identifier (0/0 here), state `Unavailable`; on
// failure (logged at ERROR) handles 0 and state `Unavailable`, the generation kept. The format,
// the size and the process id are written either way.
std::optional<DxgiSharedTextures> create_dxgi_shared_textures(std::uint32_t width, std::uint32_t height,
                                                              SharedTextureInfo& info,
                                                              const gpu::Device& device);

// Loop thread, no lock held. Copies the finished frame of `target` (the renderer's colour target,
// of the pair's size) into the buffer at `write_index`, through its keyed lock when a consumer
// is attached (waiting at most kKeyedMutexTimeout). True when a frame was copied; then the next
// frame goes to the other buffer. A lock time-out (WARN) or a failed read-back (ERROR) copies
// nothing and keeps `write_index`.
bool publish_frame(DxgiSharedTextures& pair, gpu::Queue& queue, const gpu::Texture& target,
                   bool consumer_attached);

}  // namespace ostrel::dxgi_bridge

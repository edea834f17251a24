// The rules of the one consumer of the shared pair: attach, heartbeat and detach.
#include "dxgi_bridge/dxgi_bridge.h"

namespace ostrel::dxgi_bridge {

std::string_view consumer_refusal_text(ConsumerRefusal refusal) {
  switch (refusal) {
    case ConsumerRefusal::AlreadyAttached:
      return "A consumer is already attached";
    case ConsumerRefusal::NotPublished:
      return "Shared textures are not published yet";
    case ConsumerRefusal::NotAttached:
      return "No consumer attached";
  }
  return "No consumer attached";
}

std::optional<ConsumerRefusal> attach_consumer(SharedTextureInfo& info,
                                               std::chrono::steady_clock::time_point now) {
  if (info.consumer_attached) return ConsumerRefusal::AlreadyAttached;
  if (info.state != SharedTextureState::Published || info.handle_a == 0 || info.handle_b == 0 ||
      info.handle_generation == 0)
    return ConsumerRefusal::NotPublished;
  info.consumer_attached = true;
  info.last_heartbeat = now;
  info.state = SharedTextureState::Connected;
  return std::nullopt;
}

std::optional<ConsumerRefusal> consumer_heartbeat(SharedTextureInfo& info,
                                                  std::chrono::steady_clock::time_point now) {
  if (!info.consumer_attached) return ConsumerRefusal::NotAttached;
  info.last_heartbeat = now;
  return std::nullopt;
}

void detach_consumer(SharedTextureInfo& info) {
  const bool was_attached = info.consumer_attached;
  info.consumer_attached = false;
  info.last_heartbeat.reset();
  if (was_attached || info.state == SharedTextureState::Connected) info.state = SharedTextureState::Lost;
}

}  // namespace ostrel::dxgi_bridge

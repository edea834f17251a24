// A consumer process of the shared frames, as the kiosk player is one: maps a buffer by its handle
// and prints one JSON line with its header, its lock word and what its pixels show.
//
//   ostrel-frame-consumer <handle>                    reads without the lock
//   ostrel-frame-consumer <handle> take <key> <back> <timeout_ms>
//                                                     takes the buffer with <key>, reads it, gives
//                                                     it back with <back>; {"ok":false} on time-out
//
// The pixel summary: the centre pixel and the sampled colours (B G R A, a 16 x 9 grid).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/shared_frames.h"

namespace {

nlohmann::json describe(const ostrel::platform::SharedFrameBuffer& b) {
  const auto h = b.header();
  const auto px = b.pixels();
  nlohmann::json out;
  out["ok"] = true;
  out["version"] = h.version;
  out["header_bytes"] = h.header_bytes;
  out["width"] = h.width;
  out["height"] = h.height;
  out["row_bytes"] = h.row_bytes;
  out["format"] = h.format;
  out["handle"] = h.handle;
  out["generation"] = h.generation;
  out["creator_pid"] = h.creator_pid;
  out["index"] = h.index;
  out["sequence"] = h.sequence;
  out["lock_word"] = b.lock_word();
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t o = std::size_t{y} * h.row_bytes + std::size_t{x} * 4;
    return nlohmann::json::array({px[o], px[o + 1], px[o + 2], px[o + 3]});
  };
  out["centre"] = at(h.width / 2, h.height / 2);
  std::set<std::tuple<int, int, int, int>> colours;
  for (std::uint32_t j = 0; j < 9; ++j)
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint32_t x = (2 * i + 1) * h.width / 32, y = (2 * j + 1) * h.height / 18;
      const std::size_t o = std::size_t{y} * h.row_bytes + std::size_t{x} * 4;
      colours.insert({px[o] / 16, px[o + 1] / 16, px[o + 2] / 16, px[o + 3] / 16});
    }
  out["sampled_colours"] = colours.size();
  return out;
}

int fail(const std::string& why) {
  std::printf("%s\n", nlohmann::json({{"ok", false}, {"error", why}}).dump().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6)
    return fail("usage: ostrel-frame-consumer <handle> [take <key> <back> <timeout_ms>]");
  const std::uint64_t handle = std::strtoull(argv[1], nullptr, 10);
  auto buffer = ostrel::platform::SharedFrameBuffer::open(handle);
  if (!buffer) return fail(buffer.error().step + ": " + buffer.error().message);
  if (argc == 2) {
    std::printf("%s\n", describe(*buffer).dump().c_str());
    return 0;
  }
  const auto key = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto back = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const std::chrono::milliseconds timeout(std::strtoll(argv[5], nullptr, 10));
  if (!buffer->acquire(key, timeout)) return fail("timeout");
  nlohmann::json out = describe(*buffer);
  buffer->release(back);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

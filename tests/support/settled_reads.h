// Reads of the real program's routes that answer at once with a busy form while the runtime loop
// or the video worker holds a lock for a write: the playback state's placeholder and the debug
// snapshot's busy marker. A test that reads a value once takes the answer given after the lock was
// released, as a client polling the route gets it a moment later.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/loopback_http.h"

namespace ostrel::test {

// GET /api/v1/playback/state, asked again while the answer is the busy placeholder; the last
// answer when the placeholder is all that came within `timeout` (stretched for slow builds).
HttpAnswer settled_playback_state(std::uint16_t port, const std::string& api_key,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The video worker's status from the debug snapshot, asked again while the shared state or the
// status itself is busy. An empty object when the program has no worker, or when no answer but a
// busy one came within `timeout`.
nlohmann::json settled_worker_status(std::uint16_t port, const std::string& api_key,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace ostrel::test

// Helpers of the hardening tests: a control server over a given router on a chosen bind
// address, raw exchanges, and the status line of an answer.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/http/router.h"
#include "runtime/shared_state.h"

namespace ostrel::api::hardening {

// The server over `router` bound to `bind` (e.g. "127.0.0.1", "0.0.0.0") on a free port,
// serving until the test program ends; returns the port.
std::uint16_t start_server(std::shared_ptr<const Router> router, const std::string& bind = "127.0.0.1");

// Sends `bytes` on a new loopback connection and returns all that comes back until the
// server closes or the time-out passes.
std::string send_raw(std::uint16_t port, const std::string& bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The status code of the first answer in `raw` (0 when there is none).
int status_of(const std::string& raw);
// How many answers (status lines) `raw` holds.
int answers_in(const std::string& raw);

runtime::SharedStateHandle state_with_key(std::optional<std::string> key);
ApiContext context_for(runtime::SharedStateHandle state);

}  // namespace ostrel::api::hardening

// A receiver of a shared state's status pushes and the count of the messages it has waiting.
#pragma once
#include <cstddef>

#include "runtime/shared_state.h"
#include "runtime/status_push.h"

namespace ostrel::test {

inline runtime::StatusReceiver subscribe_status(const runtime::SharedStateHandle& state) {
  return state.with_read([](const runtime::SharedState& s) { return s.status_events.subscribe(); });
}

// Takes every message waiting; returns how many there were.
inline std::size_t drain(runtime::StatusReceiver& rx) {
  std::size_t n = 0;
  while (rx.try_recv().status == runtime::StatusBroadcast::RecvStatus::Ok) ++n;
  return n;
}

}  // namespace ostrel::test

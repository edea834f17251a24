// A receiver of a shared state's status pushes and the count of the messages it has waiting.
#pragma once
#include <cstddef>

#include "app/shared_state.h"
#include "app/status_push.h"

namespace ostrel::test {

inline app::StatusReceiver subscribe_status(const app::SharedStateHandle& state) {
  return state.with_read([](const app::SharedState& s) { return s.status_events.subscribe(); });
}

// Takes every message waiting; returns how many there were.
inline std::size_t drain(app::StatusReceiver& rx) {
  std::size_t n = 0;
  while (rx.try_recv().status == app::StatusBroadcast::RecvStatus::Ok) ++n;
  return n;
}

}  // namespace ostrel::test

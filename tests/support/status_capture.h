// The status broadcast of a test program (installed once, process-wide) and the count of the
// messages a receiver has waiting.
#pragma once
#include <cstddef>

#include "app/status_push.h"

namespace ostrel::test {

inline app::StatusBroadcast& test_broadcast() {
  static app::StatusBroadcast broadcast(app::kStatusBroadcastCapacity);
  static const bool installed = app::install_status_broadcast(broadcast);
  (void)installed;
  return broadcast;
}

// Takes every message waiting; returns how many there were.
inline std::size_t drain(app::StatusReceiver& rx) {
  std::size_t n = 0;
  while (rx.try_recv().status == app::StatusBroadcast::RecvStatus::Ok) ++n;
  return n;
}

}  // namespace ostrel::test

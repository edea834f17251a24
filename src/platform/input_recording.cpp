#include <algorithm>

#include "platform/input_injection.h"

namespace ostrel::platform {

std::size_t RecordingInputInjector::send_input(std::span<const InputRecord> records) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(records.begin(), records.end());
  return std::min(records.size(), limit_);
}

VirtualScreen RecordingInputInjector::virtual_screen() {
  std::lock_guard lock(mutex_);
  ++screen_reads_;
  return screen_;
}

std::vector<std::vector<InputRecord>> RecordingInputInjector::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t RecordingInputInjector::screen_reads() const {
  std::lock_guard lock(mutex_);
  return screen_reads_;
}

void RecordingInputInjector::limit_delivery(std::size_t n) {
  std::lock_guard lock(mutex_);
  limit_ = n;
}

}  // namespace ostrel::platform

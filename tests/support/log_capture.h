// Collects the program's log records while it lives (at the given filter); the filter goes back
// to "info" and the capture is removed when it ends.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace ostrel::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const;
  // The messages of any level that contain `part`, in order.
  std::vector<std::string> containing(std::string_view part) const;
  // The messages at `level` that contain `part`, in order.
  std::vector<std::string> find(std::string_view part, log::Level level = log::Level::Info) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace ostrel::test

#include "support/log_capture.h"

namespace ostrel::test {

LogCapture::LogCapture(std::string_view filter) {
  log::set_filter(filter);
  log::set_capture([this](log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(target), std::string(message)});
  });
}

LogCapture::~LogCapture() {
  log::set_capture({});
  log::set_filter("info");
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::containing(std::string_view part) const {
  std::vector<std::string> out;
  for (const auto& l : lines())
    if (l.message.find(part) != std::string::npos) out.push_back(l.message);
  return out;
}

std::vector<std::string> LogCapture::find(std::string_view part, log::Level level) const {
  std::vector<std::string> out;
  for (const auto& l : lines())
    if (l.level == level && l.message.find(part) != std::string::npos) out.push_back(l.message);
  return out;
}

}  // namespace ostrel::test

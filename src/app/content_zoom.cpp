#include "app/content_zoom.h"

#include <algorithm>
#include <limits>

namespace ostrel::app {

void remember_content_zoom(config::Config& config, const std::optional<Uuid>& content_id) {
  config.last_content_zoom = kCalibratedZoom;
  if (!content_id) return;
  const std::string key = "uuid:" + content_id->to_string();
  if (config.content_zoom_access_counter < std::numeric_limits<std::uint64_t>::max())
    ++config.content_zoom_access_counter;
  const std::uint64_t order = config.content_zoom_access_counter;
  auto& entries = config.content_zoom_by_id;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.key == key; });
  if (it != entries.end()) {
    it->zoom = kCalibratedZoom;
    it->access_order = order;
  } else {
    entries.push_back(config::ContentZoomEntry{key, kCalibratedZoom, order});
  }
  if (entries.size() <= kContentZoomMemory) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.access_order < b.access_order; });
  entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kContentZoomMemory));
}

}  // namespace ostrel::app

// The per-content zoom memory kept in the settings: the zoom stays at the calibrated 1.0, and
// every zoom request while content is on screen touches that content's entry, so the list
// holds the 256 most recently zoomed items.
#pragma once
#include <cstddef>
#include <optional>

#include "config/config.h"
#include "util/uuid.h"

namespace ostrel::app {

inline constexpr std::size_t kContentZoomMemory = 256;
inline constexpr float kCalibratedZoom = 1.0f;

// Sets `last_content_zoom` to 1.0; with content on screen also counts the access (stopping at
// the largest value), touches or appends the entry "uuid:<id>" and, past 256 entries, keeps
// the 256 with the largest access order, in ascending order of it (equal values keep their
// order).
void remember_content_zoom(config::Config& config, const std::optional<Uuid>& content_id);

}  // namespace ostrel::app

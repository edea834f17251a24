// Feeds arbitrary bytes to the JSON reader: the plain syntax check, the generic value reader and
// the settings record. None may crash; whatever one accepts must write and read back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/config_json.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = ostrel::json;

  json::Reader r(text);
  const bool syntax_ok = r.skip_value() && r.finish();
  if (!syntax_ok) (void)r.error().to_string();

  auto v = json::parse_value(text);
  if (v) {
    auto again = json::parse_value(json::write_value(*v));
    if (!again || *again != *v) std::abort();
  }

  auto c = json::from_str<ostrel::config::Config>(text);
  // A float beyond the f32 range reads as infinity and is written as null, which the required
  // float keys do not accept back; the round trip is checked for finite values only.
  // (The program's own read and save replace such values; this reads the record without them.)
  const auto finite = [](const ostrel::config::Config& k) {
    bool ok = std::isfinite(k.touch_sensitivity_degrees) && std::isfinite(k.last_content_zoom) &&
              std::isfinite(k.media_watch_debounce_seconds) &&
              (!k.native_menu_pill_y || std::isfinite(*k.native_menu_pill_y));
    for (const auto& entry : k.content_zoom_by_id) ok = ok && std::isfinite(entry.zoom);
    return ok;
  };
  if (c && finite(*c)) {
    auto back = ostrel::config::parse_config_text(ostrel::config::config_to_text(*c));
    if (!back) std::abort();
  } else if (!c) {
    (void)c.error().to_string();
  }
  return 0;
}

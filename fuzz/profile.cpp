// Feeds arbitrary bytes to the room-profile reader and validation, and checks that whatever
// the reader accepts is written and read back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "profile/profile.h"

namespace {

using namespace ostrel::profile;

void check(bool ok) {
  if (!ok) std::abort();
}

bool finite(float f) { return std::isfinite(f); }

// Non-finite numbers are written as null, which the reader refuses: only profiles made of
// finite numbers must round-trip.
bool all_finite(const RoomProfile& p) {
  if (!finite(p.forward_direction) || !finite(p.near_plane) || !finite(p.far_plane)) return false;
  for (const Surface& s : p.surfaces)
    for (const Point3& c : s.corners)
      for (float v : c)
        if (!finite(v)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_room_profile(text);
  if (!parsed) {
    check(!parsed.error().empty());
    return 0;
  }
  const RoomProfile& p = *parsed;
  auto valid = validate_profile(p);
  if (!valid) check(!valid.error().empty());
  (void)reference_mosaic_size(&p);
  (void)ostrel::json::write_value(profile_mapping_summary(p, 0.25f));
  (void)ostrel::json::write_value(profile_to_json(p));

  const std::string written = write_room_profile_text(p);
  auto again = parse_room_profile(written);
  if (all_finite(p)) {
    check(again.has_value());
    check(*again == p);
    check(write_room_profile_text(*again) == written);
  }
  return 0;
}

// The built-in first-launch room.
#include "wizard/wizard.h"

namespace ostrel::wizard {

profile::RoomProfile three_wall_room_profile(std::uint32_t mosaic_width, std::uint32_t mosaic_height) {
  return build_profile_from_wizard(default_wizard_state(mosaic_width, mosaic_height));
}

}  // namespace ostrel::wizard

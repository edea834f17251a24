// The built-in first-launch room.
#include "profile/profile.h"
#include "wizard/wizard.h"

namespace ostrel::profile {

RoomProfile three_wall_room_profile(std::uint32_t mosaic_width, std::uint32_t mosaic_height) {
  return wizard::build_profile_from_wizard(wizard::default_wizard_state(mosaic_width, mosaic_height));
}

}  // namespace ostrel::profile

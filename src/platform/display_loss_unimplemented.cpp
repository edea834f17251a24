// Systems without an X server: no connection can lose its server, so nothing is ever reported.
#include "platform/display_loss.h"

namespace ostrel::platform {

void set_display_loss_handler(std::function<void()>) {}

void survive_display_loss(void*) {}

void report_display_lost() {}

bool display_lost() { return false; }

}  // namespace ostrel::platform

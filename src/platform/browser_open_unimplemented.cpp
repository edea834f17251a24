// Opening the browser where the platform has no opener yet.
#include "platform/browser_open.h"

namespace ostrel::platform {

const char* browser_opener_program() { return ""; }

expected<void, std::string> open_url_in_browser(const std::string&) {
  return unexpected(std::string("opening the browser is not supported on this platform"));
}

}  // namespace ostrel::platform

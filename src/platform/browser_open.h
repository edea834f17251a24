// Opening an address in the user's default browser: the desktop's own opener ("xdg-open"
// here) is started without a shell, with the address as its one argument, and is not waited
// for; the system reaps it once it ends.
#pragma once
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

// Starts the opener for an http:// or https:// address (any other text is refused before
// anything runs). The error says why the opener could not be started.
[[nodiscard]] expected<void, std::string> open_url_in_browser(const std::string& url);

// The opener program this platform runs.
const char* browser_opener_program();

}  // namespace ostrel::platform

// The opener on Linux desktops: xdg-open picks the user's browser for the address.
#include <thread>

#include "platform/browser_open.h"
#include "platform/process.h"

namespace ostrel::platform {

const char* browser_opener_program() { return "xdg-open"; }

expected<void, std::string> open_url_in_browser(const std::string& url) {
  // Only web addresses: the opener would also start programs for file paths and other schemes,
  // and a leading '-' would read as one of its options.
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return unexpected(std::string("only http:// and https:// addresses are opened in the browser"));
  auto child = ChildProcess::spawn(browser_opener_program(), {url});
  if (!child) return unexpected(std::move(child.error()));
  // The caller does not wait; a detached thread reaps the opener when it ends (it hands the
  // address to the browser and exits), so no zombie is left behind.
  std::thread([process = std::move(*child)]() mutable {
    while (!process.wait_for(std::chrono::hours(1))) {
    }
  }).detach();
  return {};
}

}  // namespace ostrel::platform

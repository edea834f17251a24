// An Xvfb server of its own (1920 x 1080, 24-bit, GLX, unless told another size) for one test or one program
// under test, so that programs running side by side never share focus, grabs, stacking or the load of one
// display server. The server picks a free display number itself (-displayfd), so two tests
// starting at once never end up on the same one.
#pragma once
#include <optional>
#include <string>

#include "platform/process.h"

namespace ostrel::test {

class PrivateDisplay {
 public:
  enum class Scope {
    Process,  // becomes this process's DISPLAY (and the previous one comes back at the end)
    Child,    // only named, for a child process's environment
  };
  // `screen` is Xvfb's "WxHxD" of its one screen.
  explicit PrivateDisplay(Scope scope = Scope::Process, const std::string& screen = "1920x1080x24");
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return server_.has_value(); }
  const std::string& name() const { return name_; }  // ":N"
  const std::string& error() const { return error_; }

  // Ends the server at once, as a server that crashes or whose session ends goes away.
  void kill_server();

  // True while a Process-scope display is this process's DISPLAY.
  static bool active_in_process();

 private:
  Scope scope_;
  std::optional<platform::ChildProcess> server_;
  std::string name_;
  std::string error_;
  std::optional<std::string> previous_;
};

}  // namespace ostrel::test

#include "platform/session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/env.h"

namespace ostrel::platform {

void settle_session_bus_address() {
  if (get_env("DBUS_SESSION_BUS_ADDRESS")) return;
  const std::string runtime_dir =
      get_env("XDG_RUNTIME_DIR").value_or("/run/user/" + std::to_string(::getuid()));
  const std::string socket = runtime_dir + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) {
    (void)set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket);
    return;
  }
  // An address of no known transport: connecting fails with an error at once.
  (void)set_env("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

}  // namespace ostrel::platform

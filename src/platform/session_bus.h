// The desktop message bus (D-Bus) address that the windowing library connects to.
#pragma once

namespace ostrel::platform {

// Without DBUS_SESSION_BUS_ADDRESS, the bus library "autolaunches" a bus: it forks this process
// and runs dbus-launch. Once other threads are running, the forked child can block before it
// runs anything (a lock taken by another thread at the fork stays taken), and the caller -
// the window's start - waits for it forever. This settles the address first: the user's own
// bus socket when there is one, else an address that fails at once, so that the window simply
// goes without the bus, as it would on a machine without a desktop session. An address already
// set is kept. Call it before other threads start; it is idempotent.
void settle_session_bus_address();

}  // namespace ostrel::platform

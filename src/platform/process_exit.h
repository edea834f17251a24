// Ending the process without running static destructors (threads are never joined).
#pragma once

namespace ostrel::platform {
// Flushes the C streams, then ends the process with status at once.
[[noreturn]] void exit_now(int status);
}  // namespace ostrel::platform

// ostrel-runtime: start-up wiring only.
#include <exception>

#include <fmt/format.h>

#include "app/shutdown.h"
#include "main/startup.h"
#include "platform/memory.h"
#include "util/panic.h"

int main(int argc, char** argv) {
  ostrel::platform::keep_freed_memory_for_reuse();
  int status = 0;
  try {
    status = ostrel::runtime::run_runtime(argc, argv);
  } catch (const std::exception& e) {
    ostrel::panic(fmt::format("start-up failed: {}", e.what()));
  }
  // Threads are never joined: end without running static destructors.
  ostrel::app::exit_process(status);
}

// The standalone run loop start-up hands the main thread to: the projection window's event loop.
// The Intuiface mode's offscreen loop is in offscreen_loop.cpp.
#include "app/run_loops.h"
#include "app/window_loop.h"

namespace ostrel::app {

expected<void, std::string> run_standalone_window_loop(StandaloneWindowInputs input) {
  if (run_standalone_window(std::move(input)) != 0)
    return unexpected(std::string("the windowing system could not start"));
  return {};
}

}  // namespace ostrel::app

// ostrel-runtime: start-up wiring only.
#include <cstdio>

#include "config/config.h"
#include "util/panic.h"

int main(int argc, char** argv) {
  ostrel::mark_main_thread();
  auto args = ostrel::config::parse_cli(argc, argv);
  if (!args) {
    std::fputs(args.error().out.c_str(), stdout);
    std::fputs(args.error().err.c_str(), stderr);
    std::fflush(nullptr);
    return args.error().status;
  }
  return 0;
}

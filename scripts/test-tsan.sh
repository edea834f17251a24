#!/usr/bin/env bash
# Builds the test programs with ThreadSanitizer and runs the areas where threads meet: the
# WebSocket server, the window loop, the application loop and start-up/shutdown. The program's
# X and OpenGL drivers are not built with the sanitizer; tools/tsan.supp names the few races
# that live wholly inside them.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$JOBS"
export SDL_AUDIODRIVER=dummy
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp}
xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX +render -noreset" \
  ctest --preset tsan -j "$JOBS" --timeout 600 -L '^(api_ws|window|app|core)$' "$@"

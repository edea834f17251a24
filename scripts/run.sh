#!/usr/bin/env bash
# Installs what is needed, builds the runtime and runs it on its default set-up.
# Extra arguments go to ostrel-runtime (for example --data-dir /tmp/room).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ostrel-runtime
# The projection window needs an X display; without one, run on a private Xvfb screen.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX +render -noreset" ./build/default/ostrel-runtime "$@"
fi
exec ./build/default/ostrel-runtime "$@"

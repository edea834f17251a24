#!/usr/bin/env bash
# Installs what is needed, builds the runtime with warnings as errors and runs every test.
# Usage: bash scripts/test.sh            (from anywhere; run as root on a fresh machine)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$JOBS"
# Window tests need an X server; one private Xvfb display serves the whole run.
export SDL_AUDIODRIVER=dummy
xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX +render -noreset" \
  ctest --preset ci -j "$JOBS" --timeout 300

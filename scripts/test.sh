#!/usr/bin/env bash
# Installs what is needed, builds the runtime with warnings as errors and runs every test.
# Usage: bash scripts/test.sh            (from anywhere; run as root on a fresh machine)
#        bash scripts/test.sh build      (install, configure and build only)
#        bash scripts/test.sh tests      (run the tests of the build made before)
set -euo pipefail
cd "$(dirname "$0")/.."
STEP=${1:-all}
case $STEP in
  all | build | tests) ;;
  *) echo "usage: bash scripts/test.sh [build|tests]" >&2; exit 2 ;;
esac
source scripts/phases.sh
JOBS=${JOBS:-$(nproc)}
if [ "$STEP" != tests ]; then
  phase install bash scripts/install-deps.sh
  # The benchmark programs are built and checked for warnings with the rest; on a machine of fewer
  # than 8 cores (as nproc counts them) they are left out, a tenth of the build there, and the run
  # says so. OSTREL_BENCH=ON builds them anyway.
  bench=${OSTREL_BENCH:-ON}
  if [ "$(nproc)" -lt 8 ] && [ -z "${OSTREL_BENCH:-}" ]; then
    bench=OFF
    echo "test.sh: $(nproc) cores (fewer than 8): the benchmark programs are not built"
  fi
  configure() { cmake --preset ci -DOSTREL_BENCH="$bench" >/dev/null; }
  phase "ci configure" configure

  # -Werror turns compiler warnings into errors; a pragma message, a linker warning or a note
  # printed without an error (such as a -Wpsabi note) does not stop the build, so the build log
  # is checked for them too.
  build() {
    local build_log=build/ci/build.log
    cmake --build --preset ci -j "$JOBS" 2>&1 | tee "$build_log"
    if grep -nE 'warning:|note:|#pragma message|CMake Warning' "$build_log"; then
      echo "test.sh: the build printed the warnings above" >&2
      return 1
    fi
  }
  phase "ci build" build
fi
[ "$STEP" != build ] || exit 0

# Window tests need an X server; one private Xvfb display serves the whole run. Many tests run
# the real program beside its outside tools on a shared machine: a test that fails is run once
# more, and its first failure stays in the log.
run_tests() {
  export SDL_AUDIODRIVER=dummy
  local test_log=build/ci/ctest.log status=0
  xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX +render -noreset" \
    ctest --preset ci -j "$JOBS" --timeout 300 --repeat until-pass:2 2>&1 | tee "$test_log" || status=$?
  # A test that passed only on its retry still has a fault to mend: CTest prints a line for each
  # run, so a test with a failed line and a passed line needed the retry.
  local retried
  retried=$(awk '
  /Test +#[0-9]+: / {
    match($0, /Test +#[0-9]+: [^ ]+/)
    name = substr($0, RSTART, RLENGTH)
    sub(/Test +#[0-9]+: /, "", name)
    if ($0 ~ /\*\*\*/) failed[name] = 1
    else if ($0 ~ / Passed /) passed[name] = 1
  }
  END { for (name in failed) if (name in passed) print "  " name }
  ' "$test_log" | sort)
  if [[ -n $retried ]]; then
    echo "test.sh: these tests failed once and passed only on their retry:"
    echo "$retried"
  fi
  return "$status"
}
phase "ci tests" run_tests

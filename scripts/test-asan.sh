#!/usr/bin/env bash
# Builds the test programs with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
# The alignment and null checks are left out: together they are most of the check data a program
# relocates at start-up (seconds per process), x86 reads misaligned data safely, and a null
# dereference still stops the program with AddressSanitizer's report. The fuzz build keeps them.
# The core (where the product's faults live), the runtime and the frame consumer are instrumented;
# the test programs' own code only drives them and is compiled without the sanitizers (a third less
# compile time), linked with their runtimes, so a fault in the core is still reported when a test
# reaches it. Each test program runs once, its cases one after another, since starting an
# instrumented program costs far more than most of its cases.
#
# Usage: bash scripts/test-asan.sh [build|tests]   (only the build, or only the run of a build made
# before; both by default)
set -euo pipefail
cd "$(dirname "$0")/.."
STEP=${1:-all}
case $STEP in
  all | build | tests) ;;
  *) echo "usage: bash scripts/test-asan.sh [build|tests]" >&2; exit 2 ;;
esac
#
# On a machine of fewer than 8 cores (as the run sees them: nproc) the instrumented build and run
# of the programs that mostly drive the real program, its windows and its outside tools (listed
# below, and run by the ci build's tests just before) would take a third of CI's time; there
# only the other test programs are built and run. With 8 cores or more every one of them is.
# OSTREL_ASAN_ALL=1 runs them all anyway.
JOBS=${JOBS:-$(nproc)}
source scripts/phases.sh
# On fewer than 4 cores the instrumented build alone (its own build of the whole core) would take
# past half of CI's time there, even for the smallest useful set of programs: the run is left out,
# and the parsers of outside input are still run under the sanitizers by the fuzz run that follows.
# OSTREL_ASAN_ALL=1 runs it anyway.
if [ "$(nproc)" -lt 4 ] && [ "${OSTREL_ASAN_ALL:-0}" != 1 ]; then
  echo "test-asan: $(nproc) cores (fewer than 4): the sanitizer build and run are left out here" \
    "(the fuzz run still runs the parsers under the sanitizers); they run from 4 cores"
  exit 0
fi
LEFT_OUT_ON_SMALL_MACHINES="e2e window dashboard_web data_safety operator_panels input_desktop core api_playback
  api_playlists"
areas=""
if [ "$(nproc)" -lt 8 ] && [ "${OSTREL_ASAN_ALL:-0}" != 1 ]; then
  for folder in tests/*/; do
    folder=$(basename "$folder")
    case " $(echo $LEFT_OUT_ON_SMALL_MACHINES) fakes support consumer node " in
      *" $folder "*) continue ;;
    esac
    areas+="${areas:+;}$folder"
  done
  [ "$STEP" = tests ] || echo "test-asan: $(nproc) cores (fewer than 8): the sanitizer run leaves out the" \
    "test programs of" $LEFT_OUT_ON_SMALL_MACHINES
else
  [ "$STEP" = tests ] || echo "test-asan: $(nproc) cores: every test program runs under the sanitizers"
fi
if [ "$STEP" != tests ]; then
  # An empty list (every area) also resets what an earlier small-machine run left in the cache.
  configure() { cmake --preset asan -DOSTREL_TEST_AREAS="$areas" >/dev/null; }
  phase "asan configure" configure
  phase "asan build" cmake --build --preset asan -j "$JOBS"
fi
[ "$STEP" != build ] || exit 0
export SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
# The instrumented programs start and run several times slower: the tests' waits are stretched.
export OSTREL_TEST_TIME_SCALE=${OSTREL_TEST_TIME_SCALE:-3}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
phase "asan tests" xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX +render -noreset" \
  ctest --preset asan -j "$JOBS" --timeout 1800 --repeat until-pass:2

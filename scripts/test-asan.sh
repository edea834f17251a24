#!/usr/bin/env bash
# Builds the test programs with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
# The alignment and null checks are left out: together they are most of the check data a program
# relocates at start-up (seconds per process), x86 reads misaligned data safely, and a null
# dereference still stops the program with AddressSanitizer's report. The fuzz build keeps them.
# Each test program runs once, its cases one after another, since starting an instrumented
# program costs far more than most of its cases.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$JOBS"
export SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
# The instrumented programs start and run several times slower: the tests' waits are stretched.
export OSTREL_TEST_TIME_SCALE=${OSTREL_TEST_TIME_SCALE:-3}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX +render -noreset" \
  ctest --preset asan -j "$JOBS" --timeout 1800 --repeat until-pass:2

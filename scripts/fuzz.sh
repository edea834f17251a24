#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each for a short, bounded time. The targets
# run side by side, as many at once as there are cores; each one's summary is printed when it ends.
# Usage: bash scripts/fuzz.sh [seconds-per-target] [build|run]   (default 20; both steps)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
STEP=${2:-all}
case $STEP in
  all | build | run) ;;
  *) echo "usage: bash scripts/fuzz.sh [seconds-per-target] [build|run]" >&2; exit 2 ;;
esac
JOBS=${JOBS:-$(nproc)}
# The targets run as many at once as there are cores: on a machine of fewer than 8 cores each gets
# half its time, so that the run takes no longer there, and the run says so.
if [ "$(nproc)" -lt 8 ] && [ "$SECONDS_EACH" -ge 2 ]; then
  SECONDS_EACH=$((SECONDS_EACH / 2))
  [ "$STEP" = build ] || echo "fuzz: $(nproc) cores (fewer than 8): each target runs ${SECONDS_EACH}s"
fi
source scripts/phases.sh
if [ "$STEP" != run ]; then
  configure() { cmake --preset fuzz >/dev/null; }
  phase "fuzz configure" configure
  phase "fuzz build" cmake --build --preset fuzz -j "$JOBS"
fi
[ "$STEP" != build ] || exit 0
shopt -s nullglob
targets=()
for t in build/fuzz/fuzz/fuzz_*; do
  [ -f "$t" ] && [ -x "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
logs=build/fuzz/logs
artifacts=build/fuzz/artifacts
rm -rf "$logs"
mkdir -p "$logs" "$artifacts"

run_target() {
  local t=$1 name corpus seeds
  name=$(basename "$t")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name#fuzz_}"
  local args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  "$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "${args[@]}" \
    >"$logs/$name.log" 2>&1
}

failed=()
pids=()
names=()
finish_one() {
  # Waits for the oldest running target and reports it.
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    echo "fuzz: $name ran ${SECONDS_EACH}s clean"
    tail -n 3 "$logs/$name.log"
  else
    echo "fuzz: $name FAILED; its output:" >&2
    tail -n 60 "$logs/$name.log" >&2
    failed+=("$name")
  fi
}
run_targets() {
  for t in "${targets[@]}"; do
    if [ ${#pids[@]} -ge "$JOBS" ]; then finish_one; fi
    run_target "$t" &
    pids+=($!)
    names+=("$(basename "$t")")
  done
  while [ ${#pids[@]} -gt 0 ]; do finish_one; done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]} (the inputs that failed are in $artifacts)" >&2
    return 1
  fi
  echo "fuzz: every target ran clean"
}
phase "fuzz run" run_targets

#!/usr/bin/env bash
# Runs every benchmark three times, interleaved (each round runs them all in turn, so a busy spell
# of a shared machine falls on all of them alike), and prints the table of the medians of every
# goal line against its goal. Every benchmark prints its goals in one form:
#
#   <name>: <figures> ratio R (goal <= G)        or        ... ratio R (goal >= G)
#
# Not part of CI: a run takes about an hour and wants a quiet machine.
#
#   bash bench/run_all.sh [build-dir] [rounds]     (defaults build/default, 3)
#
# BENCH_ONLY="json_bench walk_bench" runs only those (the names in the first column below); the
# figures of each run are kept in <build-dir>/bench-runs/<name>.<round>.log.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/default}
ROUNDS=${2:-3}
programs=(json_bench matterport_bench model_import_bench render_bench scene_catalog_bench shared_frames_bench
  splat_bench staging_scan_bench streetview_bench update_download_bench video_bench walk_bench egress_proxy_bench
  youtube_search_bench ws_fanout api_bench_server minimal_beast_server gl_idle_window)
if [ ! -d "$BUILD" ]; then
  preset=$(basename "$BUILD")
  cmake --preset "$preset" >/dev/null || exit 1
fi
cmake --build "$BUILD" --target ostrel-runtime "${programs[@]}" >/dev/null || {
  echo "run_all: the benchmark programs do not build" >&2
  exit 1
}
exe=$BUILD/ostrel-runtime
export SDL_AUDIODRIVER=dummy

# name | command (run from the repository's root).
benchmarks=(
  "json_bench|$BUILD/bench/json_bench"
  "matterport_bench|$BUILD/bench/matterport_bench"
  "model_import_bench|$BUILD/bench/model_import_bench"
  "render_bench|$BUILD/bench/render_bench --benchmark_filter=-Present"
  "scene_catalog_bench|$BUILD/bench/scene_catalog_bench"
  "shared_frames_bench|$BUILD/bench/shared_frames_bench"
  "splat_bench|$BUILD/bench/splat_bench"
  "staging_scan_bench|$BUILD/bench/staging_scan_bench"
  "streetview_bench|$BUILD/bench/streetview_bench"
  "update_download_bench|$BUILD/bench/update_download_bench"
  "egress_proxy_bench|$BUILD/bench/egress_proxy_bench"
  "video_bench|$BUILD/bench/video_bench"
  "walk_bench|$BUILD/bench/walk_bench"
  "youtube_search_bench|$BUILD/bench/youtube_search_bench"
  "ws_fanout|$BUILD/bench/ws_fanout"
  "http_bench|bash bench/http_bench.sh $BUILD"
  "api_load|bash bench/api_load.sh $BUILD"
  "idle_cpu|python3 bench/idle_cpu.py --gl-idle $BUILD/bench/gl_idle_window --exe now=$exe"
  "playback_load|python3 bench/playback_load.py --exe $exe"
  "upload_responsiveness|python3 bench/upload_responsiveness.py --exe $exe"
  "upload_bench|python3 bench/upload_bench.py --exe $exe --rounds 1"
  "download_job_bench|python3 bench/download_job_bench.py --exe $exe"
  "startup_bench|python3 bench/startup_bench.py --exe $exe"
  "picture_load|python3 bench/picture_load.py --exe $exe"
  "sketchfab_download|python3 bench/sketchfab_download.py --exe $exe"
  "dashboard_map|node bench/dashboard_map.mjs"
  "dashboard_sweeps|node bench/dashboard_sweeps.mjs"
  "dashboard_touchpad|node bench/dashboard_touchpad.mjs --runtime $exe"
)

logs=$BUILD/bench-runs
mkdir -p "$logs"
chosen() { [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $1 "* ]]; }
for ((round = 1; round <= ROUNDS; round++)); do
  for entry in "${benchmarks[@]}"; do
    name=${entry%%|*}
    command=${entry#*|}
    chosen "$name" || continue
    echo "run_all: round $round of $ROUNDS: $name (load $(cut -d' ' -f1 /proc/loadavg))"
    start=$SECONDS
    # shellcheck disable=SC2086  # the command is words on purpose
    if ! $command >"$logs/$name.$round.log" 2>&1; then
      echo "run_all: $name exited with an error; its log: $logs/$name.$round.log"
    fi
    echo "run_all: $name took $((SECONDS - start)) s"
  done
done

# Every goal line of every run: benchmark, line name, ratio, comparison, goal.
for entry in "${benchmarks[@]}"; do
  name=${entry%%|*}
  chosen "$name" || continue
  for ((round = 1; round <= ROUNDS; round++)); do
    [ -f "$logs/$name.$round.log" ] || continue
    sed -nE "s/^([^:]+): .* ratio ([0-9.]+|nan|inf) \\(goal (<=|>=) ([0-9.]+)\\).*/$name\\t\\1\\t\\2\\t\\3\\t\\4/p" \
      "$logs/$name.$round.log"
  done
done | python3 -c "$(
  cat <<'PY'
import collections, statistics, sys
rows = collections.OrderedDict()
for line in sys.stdin:
    bench, what, ratio, op, goal = line.rstrip("\n").split("\t")
    rows.setdefault((bench, what, op, goal), []).append(float(ratio))
print(f"{'benchmark':<22} {'figure':<44} {'median':>7} {'runs':>4}  goal      met")
for (bench, what, op, goal), ratios in rows.items():
    m = statistics.median(ratios)
    met = m <= float(goal) if op == "<=" else m >= float(goal)
    print(f"{bench:<22} {what[:44]:<44} {m:>7.2f} {len(ratios):>4}  {op} {goal:<6} {'yes' if met else 'NO'}")
PY
)"
# A benchmark that printed no goal line is named, so that a broken one does not pass unseen.
for entry in "${benchmarks[@]}"; do
  name=${entry%%|*}
  chosen "$name" || continue
  if ! grep -qsE ' ratio ([0-9.]+|nan|inf) \(goal (<=|>=) ' "$logs/$name".*.log; then
    echo "run_all: $name printed no goal line (see $logs/$name.1.log)"
  fi
done

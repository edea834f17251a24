#!/usr/bin/env bash
# Load benchmark of the real program: wrk on GET /api/v1/status while view commands arrive.
#
# Starts ostrel-runtime on a private Xvfb screen with a temporary data folder, a free port and
# an instance lock of its own; runs wrk (default 20 s, 50 connections) against the status route
# while bench/api_load_yaw.py sends POST /api/v1/view/yaw at 60 per second; samples the
# program's resident memory from /proc at the start, the middle and the end of the load.
# Passes when wrk saw no error answer and no socket error, every yaw command was answered 204,
# the final status yaw equals the last value sent (no lost command) and memory stays steady.
#
#   bash bench/api_load.sh [build-dir] [seconds] [connections] [yaw-rate]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/default}
SECS=${2:-20}
CONNS=${3:-50}
RATE=${4:-60}
# Growth of the resident set between the middle and the end sample still counted as steady.
RSS_STEADY_KIB=${RSS_STEADY_KIB:-16384}

exe=$BUILD/ostrel-runtime
[ -x "$exe" ] || { echo "build the runtime first: ninja -C $BUILD ostrel-runtime"; exit 1; }
for tool in wrk Xvfb python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (bash scripts/install-deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d /tmp/ostrel-load.XXXXXX)
xvfb_pid=""
runtime_pid=""
cleanup() {
  # Only the processes this script started, by their ids.
  if [ -n "$runtime_pid" ] && kill -0 "$runtime_pid" 2>/dev/null; then
    kill "$runtime_pid" 2>/dev/null || true
    wait "$runtime_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$runtime_pid/status"; }
status_json() { curl -s -H "Host: 127.0.0.1" "http://127.0.0.1:$port/api/v1/status"; }

# A private X screen; Xvfb picks a free display number and writes it to fd 3.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension GLX +render -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
display=":$(head -n1 "$work/display")"

port=$(free_port)
mkdir -p "$work/data" "$work/lock"
echo '{"rest_bind_address": "::1"}' >"$work/data/config.json"
DISPLAY=$display SDL_AUDIODRIVER=dummy OSTREL_INSTANCE_LOCK_DIR="$work/lock" OSTREL_INSTANCE_NAME="ostrel-bench-$$" \
  "$exe" --data-dir "$work/data" --port "$port" >"$work/stdout.log" 2>"$work/console.log" &
runtime_pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null -H "Host: 127.0.0.1" "http://127.0.0.1:$port/api/v1/status" && break
  kill -0 "$runtime_pid" 2>/dev/null || { echo "the runtime ended during start-up"; tail -20 "$work/console.log"; exit 1; }
  sleep 0.05
done
# The window loop applies view commands once it runs: wait until a first yaw shows.
curl -s -o /dev/null -H "Content-Type: application/json" -d '{"degrees":1.5}' "http://127.0.0.1:$port/api/v1/view/yaw"
for _ in $(seq 200); do
  status_json | grep -q '"yaw_degrees":1.5,' && break
  sleep 0.05
done
status_json | grep -q '"yaw_degrees":1.5,' || { echo "the runtime loop does not apply view commands"; exit 1; }

rss_start=$(rss_kib)
python3 bench/api_load_yaw.py "$port" "$SECS" "$RATE" >"$work/yaw.json" &
yaw_pid=$!
wrk -t2 -c"$CONNS" -d"${SECS}s" --latency -H "Host: 127.0.0.1" "http://127.0.0.1:$port/api/v1/status" \
  >"$work/wrk.txt" &
wrk_pid=$!
sleep "$(awk -v s="$SECS" 'BEGIN { print s / 2 }')"
rss_mid=$(rss_kib)
wait "$wrk_pid"
wait "$yaw_pid"
rss_end=$(rss_kib)

# Give the loop a moment for the last command, then read the view back.
final_yaw=""
last=$(python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))["last_value"]; print("" if v is None else repr(float(v)))' "$work/yaw.json")
for _ in $(seq 100); do
  final_yaw=$(status_json | python3 -c 'import json,sys; print(repr(float(json.load(sys.stdin)["yaw_degrees"])))')
  [ "$final_yaw" = "$last" ] && break
  sleep 0.02
done
rss_after=$(rss_kib)

requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
non2xx=$(awk -F': ' '/Non-2xx or 3xx responses/ {print $2}' "$work/wrk.txt")
non2xx=${non2xx:-0}
socket_errors=$(awk '/Socket errors/ {sub(/^ *Socket errors: /, ""); print}' "$work/wrk.txt")
socket_errors=${socket_errors:-none}
yaw=$(cat "$work/yaw.json")
# Yaw commands the log shows as applied (the loop logs view commands only when it ignores one).
ignored=$(grep -c "Ignored yaw command" "$work/console.log" || true)

echo "wrk GET /api/v1/status: $requests requests in ${SECS}s, $rps req/s, p50 $p50, p99 $p99, $CONNS connections"
echo "wrk non-2xx answers: $non2xx; socket errors: $socket_errors"
echo "yaw sender: $yaw"
echo "final status yaw: $final_yaw (last sent $last); yaw commands logged as ignored: $ignored"
echo "RSS KiB: start $rss_start, middle $rss_mid, end $rss_end, after settling $rss_after"

fail=0
[ "$non2xx" = "0" ] || { echo "FAIL: wrk saw error answers"; fail=1; }
[ "$socket_errors" = "none" ] || { echo "FAIL: wrk saw socket errors"; fail=1; }
python3 - "$work/yaw.json" <<'EOF' || fail=1
import json, sys
y = json.load(open(sys.argv[1]))
if y["other_status"] or y["connection_failures"] or y["ok_204"] != y["sent"] or y["sent"] == 0:
    print("FAIL: a yaw command was not answered 204"); sys.exit(1)
EOF
[ -n "$last" ] && [ "$final_yaw" = "$last" ] || { echo "FAIL: the final yaw is not the last value sent"; fail=1; }
[ "$ignored" = "0" ] || { echo "FAIL: the loop ignored yaw commands"; fail=1; }
[ $(( rss_end - rss_mid )) -le "$RSS_STEADY_KIB" ] || { echo "FAIL: memory grew by more than $RSS_STEADY_KIB KiB in the second half"; fail=1; }

# Orderly end through the API; the trap kills the program only if it is still running.
curl -s -o /dev/null -X POST -H "Host: 127.0.0.1" "http://127.0.0.1:$port/api/v1/shutdown" || true
for _ in $(seq 200); do kill -0 "$runtime_pid" 2>/dev/null || break; sleep 0.05; done
if ! kill -0 "$runtime_pid" 2>/dev/null; then
  wait "$runtime_pid" && code=0 || code=$?
  echo "runtime exit status after POST /shutdown: $code"
  runtime_pid=""
fi
[ "$fail" = 0 ] && echo "PASS" || echo "FAILED"
exit "$fail"

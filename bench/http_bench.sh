#!/usr/bin/env bash
# HTTP benchmark: wrk against one cheap /api/v1 route of the control server and, in the same
# run, against a minimal Boost.Beast server answering the same bytes. Each server runs on one
# core (taskset), wrk on others. Prints requests per second of both, their ratio, and p99; the goal
# is 0.95 of the minimal server's rate.
#
#   bash bench/http_bench.sh [build-dir] [seconds] [connections]
set -euo pipefail
BUILD=${1:-build/default}
SECS=${2:-10}
CONNS=${3:-50}
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)"; exit 1; }
ours=$BUILD/bench/api_bench_server
minimal=$BUILD/bench/minimal_beast_server
[ -x "$ours" ] && [ -x "$minimal" ] || { echo "build the bench programs first: ninja -C $BUILD api_bench_server minimal_beast_server"; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cores=$(nproc)
server_core=0
wrk_cores="1-$(( cores > 3 ? 3 : cores - 1 ))"

run() {  # name program path
  local name=$1 prog=$2 path=$3 port
  port=$(free_port)
  taskset -c $server_core "$prog" "$port" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port$path" && break
    sleep 0.05
  done
  local out
  out=$(taskset -c "$wrk_cores" wrk -t2 -c"$CONNS" -d"${SECS}s" --latency -H "Host: 127.0.0.1" "http://127.0.0.1:$port$path")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$name $rps $p99"
}

read -r _ ours_rps ours_p99 < <(run ours "$ours" /api/v1/bench)
read -r _ min_rps min_p99 < <(run minimal "$minimal" /api/v1/bench)
ratio=$(awk -v a="$ours_rps" -v b="$min_rps" 'BEGIN { printf "%.2f", a / b }')
echo "control server  GET /api/v1/bench: $ours_rps req/s, p99 $ours_p99 ($CONNS connections, one core)"
echo "minimal Beast   GET /api/v1/bench: $min_rps req/s, p99 $min_p99"
echo "http requests: control server $ours_rps req/s against minimal $min_rps req/s ratio $ratio (goal >= 0.95)"
echo "http p99: control server $ours_p99 (goal < 2ms)"

# Times the phases of the build and test scripts (sourced, not run). `phase NAME COMMAND...` runs
# the command and prints when it started, the machine's load then and how long it took. The
# outermost script that sources this file prints every phase's time when it ends, nested scripts
# included, so a run's log always ends with the table of its phases. A phase runs in a subshell:
# what it sets is not seen after it.
#
#   source scripts/phases.sh
#   phase build cmake --build --preset ci
if [ -z "${OSTREL_PHASE_LOG:-}" ]; then
  OSTREL_PHASE_LOG=$(mktemp "${TMPDIR:-/tmp}/ostrel-phases.XXXXXX")
  export OSTREL_PHASE_LOG
  OSTREL_PHASE_START=$SECONDS
  ostrel_phase_summary() {
    local status=$? took=$((SECONDS - OSTREL_PHASE_START))
    if [ -s "$OSTREL_PHASE_LOG" ]; then
      echo "== phases ($(nproc) cores seen, load now $(cut -d' ' -f1-3 /proc/loadavg)):"
      printf '   %-26s %8s  %8s\n' "phase" "wall" "cpu"
      awk -F'\t' '{ printf "   %-26s %3dm%02ds  %3dm%02ds  %s\n", $1, $2 / 60, $2 % 60, $4 / 60, $4 % 60, $3 }' \
        "$OSTREL_PHASE_LOG"
      printf '   %-26s %3dm%02ds\n' "whole run" $((took / 60)) $((took % 60))
    fi
    rm -f "$OSTREL_PHASE_LOG"
    exit "$status"
  }
  trap ostrel_phase_summary EXIT
fi

phase() {
  local name=$1 start=$SECONDS status=0 took
  shift
  echo "== phase $name: started $(date -u +%H:%M:%S) UTC, load $(cut -d' ' -f1-3 /proc/loadavg)"
  # A subshell with -e of its own: a function run as a phase stops at its first failing command
  # (bash ignores -e inside a function whose status is tested).
  local errexit=0
  [[ $- == *e* ]] && errexit=1
  # The processor time of everything the phase ran (bash's `times`, children included) does not
  # depend on the machine's load as the wall time does.
  local cpu_file
  cpu_file=$(mktemp "${TMPDIR:-/tmp}/ostrel-phase-cpu.XXXXXX")
  set +e
  (
    set -e
    trap 'times >"$cpu_file"' EXIT
    "$@"
  )
  status=$?
  [ "$errexit" -eq 0 ] || set -e
  took=$((SECONDS - start))
  local cpu
  cpu=$(awk 'function s(t) { split(t, a, /[ms]/); return a[1] * 60 + a[2] }
             { total += s($1) + s($2) } END { printf "%d", total }' "$cpu_file")
  rm -f "$cpu_file"
  local result="done"
  [ "$status" -eq 0 ] || result="FAILED (exit $status)"
  printf '== phase %s: %s in %dm%02ds (processor time %dm%02ds)\n' "$name" "$result" $((took / 60)) \
    $((took % 60)) $((cpu / 60)) $((cpu % 60))
  printf '%s\t%d\t%s\t%d\n' "$name" "$took" "$result" "$cpu" >>"$OSTREL_PHASE_LOG"
  return "$status"
}

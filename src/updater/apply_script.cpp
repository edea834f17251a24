// The apply script the updater writes beside the package and runs with /bin/sh once the package
// is verified and unpacked. It waits for the old process to end, copies the new files over the
// installation (each one beside its target first, then renamed over it, so that a running
// executable is replaced rather than overwritten) and starts the program again with its
// original arguments. Paths reach it only as arguments; every step is logged to --log-path.
#include "updater/updater.h"

namespace ostrel::updater {

namespace {

constexpr std::string_view kApplyScript = R"SCRIPT(#!/bin/sh
# Applies a verified runtime update; started by the runtime, which then exits.
# Arguments: --process-id N --source-dir DIR --install-dir DIR --exe-path FILE --log-path FILE
#            -- the runtime's original arguments
set -u
process_id=''
source_dir=''
install_dir=''
exe_path=''
log_path=''
while [ $# -gt 0 ]; do
  case $1 in
    --process-id) process_id=${2-}; shift 2 || exit 2 ;;
    --source-dir) source_dir=${2-}; shift 2 || exit 2 ;;
    --install-dir) install_dir=${2-}; shift 2 || exit 2 ;;
    --exe-path) exe_path=${2-}; shift 2 || exit 2 ;;
    --log-path) log_path=${2-}; shift 2 || exit 2 ;;
    --) shift; break ;;
    *) exit 2 ;;
  esac
done
[ -n "$log_path" ] || exit 2

# One line per message: local time with seven fraction digits and its offset, a blank, the text.
log() {
  stamp=$(date '+%Y-%m-%dT%H:%M:%S|%N|%:z')
  seconds=${stamp%%|*}
  rest=${stamp#*|}
  fraction=${rest%%|*}
  offset=${rest#*|}
  printf '%s.%.7s%s %s\n' "$seconds" "$fraction" "$offset" "$1" >>"$log_path"
}

fail() {
  log "Update failed: $1"
  exit 1
}

for value in "$process_id" "$source_dir" "$install_dir" "$exe_path"; do
  [ -n "$value" ] || fail "missing argument"
done
case $process_id in
  *[!0-9]*) fail "the process id is not a number: $process_id" ;;
esac

# Copies the tree $1 into the folder $2: folders are made, every other entry is copied beside
# its target under a temporary name (mode kept, links as links) and renamed over it.
copy_tree() {
  for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then
      mkdir -p -- "$2/$name" || return 1
      copy_tree "$entry" "$2/$name" || return 1
    else
      rm -f -- "$2/.$name.update-part" &&
        cp -P -p -- "$entry" "$2/.$name.update-part" &&
        mv -f -- "$2/.$name.update-part" "$2/$name" || return 1
    fi
  done
  return 0
}

log "Waiting for Ostrel process $process_id"
while [ -e "/proc/$process_id" ]; do
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$process_id/status" 2>/dev/null)
  [ "$state" = Z ] && break
  sleep 0.1
done
sleep 0.75

[ -d "$source_dir" ] || fail "the update folder $source_dir is missing"
log "Copying update files to $install_dir"
copy_tree "$source_dir" "$install_dir" || fail "could not copy the update files into $install_dir"

[ -x "$exe_path" ] || fail "$exe_path is not an executable file"
log "Restarting $exe_path"
(cd -- "$install_dir" && exec "$exe_path" "$@") </dev/null >/dev/null 2>&1 &

log "Update complete"
exit 0
)SCRIPT";

}  // namespace

std::string_view apply_script_text() { return kApplyScript; }

}  // namespace ostrel::updater

#!/usr/bin/env bash
# Checks that every C++ source of the project is formatted by the pinned clang-format
# (Debian's clang-format-14 with the repository's .clang-format). CI and the pre-commit hook
# both run it; `tools/lint.sh --fix` rewrites the files in place instead of reporting them.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
command -v "$CLANG_FORMAT" >/dev/null || CLANG_FORMAT=clang-format
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
if [ "${1:-}" = "--fix" ]; then
  "$CLANG_FORMAT" -i "${files[@]}"
  exit 0
fi
if ! "$CLANG_FORMAT" --dry-run -Werror "${files[@]}" 2>/tmp/ostrel-lint.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/ostrel-lint.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  rm -f /tmp/ostrel-lint.$$
  echo "lint: run tools/lint.sh --fix" >&2
  exit 1
fi
rm -f /tmp/ostrel-lint.$$
echo "lint: ${#files[@]} files formatted"

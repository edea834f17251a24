#!/usr/bin/env bash
# The layering is the link lines of the areas' targets (the ostrel_area() blocks in CMakeLists.txt):
# an area's files may include only its own folder and the areas its target links, directly or
# through them. The compiler enforces that for every .cpp file, since an area's include folders
# hold only those areas. A header is compiled only inside the files that include it, so an include
# in a header that none of its own area's files include goes unseen there: this script checks the
# headers against the same link lines. Run by .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."

# area -> the areas its ostrel_area() block links.
declare -A links=()
while IFS= read -r block; do
  read -r -a words <<<"$block"
  [[ ${#words[@]} -eq 0 ]] && continue
  area=${words[0]}
  links[$area]=""
  for word in "${words[@]:1}"; do
    [[ $word == LINKS ]] && continue
    links[$area]+=" $word"
  done
done < <(tr '\n' ' ' <CMakeLists.txt | grep -oE 'ostrel_area\([^)]*\)' | sed -E 's/^ostrel_area\(//; s/\)$//')

# area -> every area it may include (its links and theirs).
declare -A reach=()
reach_of() {
  local area=$1 out="" dep
  if [[ -n ${reach[$area]+x} ]]; then return; fi
  reach[$area]=""
  for dep in ${links[$area]}; do
    reach_of "$dep"
    out+=" $dep ${reach[$dep]}"
  done
  reach[$area]=$(tr ' ' '\n' <<<"$out" | sort -u | tr '\n' ' ')
}
for area in "${!links[@]}"; do reach_of "$area"; done

status=0
while IFS= read -r file; do
  rel=${file#src/}
  area=${rel%%/*}
  if [[ -z ${links[$area]+x} ]]; then
    echo "$file: src/$area has no ostrel_area() block in CMakeLists.txt" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%/*}
    [[ $target == "$area" ]] && continue
    if [[ " ${reach[$area]} " != *" $target "* ]]; then
      echo "$file: $area does not link $target ($line)" >&2
      status=1
    fi
  done < <(grep -E '^\s*#\s*include\s+"[a-z0-9_]+/' "$file" || true)
done < <(git ls-files --cached --others --exclude-standard 'src/*/*.h')

if [[ $status -ne 0 ]]; then
  echo "check_layers: header includes against the areas' link lines (ostrel_area() in CMakeLists.txt)" >&2
fi
exit $status

#!/usr/bin/env bash
# The layering is the link lines of the areas' targets (the ostrel_area() blocks in CMakeLists.txt):
# an area's files may include only its own folder and the areas its target links, directly or
# through them. The compiler enforces that for every .cpp file, since an area's include folders
# hold only those areas. A header is compiled only inside the files that include it, so an include
# in a header that none of its own area's files include goes unseen there: this script checks the
# headers against the same link lines, and that docs/architecture.md has one paragraph per area.
# Run by .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."

# area -> the areas its ostrel_area() block links: `links` all of them, `public` those after LINKS
# (the ones its users reach through it), not those after PRIVATE.
declare -A links=() public=()
while IFS= read -r block; do
  read -r -a words <<<"$block"
  [[ ${#words[@]} -eq 0 ]] && continue
  area=${words[0]}
  links[$area]=""
  public[$area]=""
  kind=""
  for word in "${words[@]:1}"; do
    if [[ $word == LINKS || $word == PRIVATE ]]; then
      kind=$word
      continue
    fi
    links[$area]+=" $word"
    [[ $kind == LINKS ]] && public[$area]+=" $word"
  done
done < <(tr '\n' ' ' <CMakeLists.txt | grep -oE 'ostrel_area\([^)]*\)' | sed -E 's/^ostrel_area\(//; s/\)$//')

# The area of a path under src/ (in REPLY): the longest of its folders that is declared, since an
# area may sit inside another's folder (api/http inside api).
area_of() {
  local dir=${1%/*}
  while [[ $dir == */* && -z ${links[$dir]+x} ]]; do dir=${dir%/*}; done
  REPLY=$dir
}

# area -> what its users reach through it: its public links and what those pass on.
declare -A passed=()
passed_of() {
  local area=$1 out="" dep
  if [[ -n ${passed[$area]+x} ]]; then return; fi
  passed[$area]=""
  for dep in ${public[$area]}; do
    passed_of "$dep"
    out+=" $dep ${passed[$dep]}"
  done
  passed[$area]=$(tr ' ' '\n' <<<"$out" | sort -u | tr '\n' ' ')
}
# area -> every area it may include (its links and what they pass on).
declare -A reach=()
for area in "${!links[@]}"; do
  out=""
  for dep in ${links[$area]}; do
    passed_of "$dep"
    out+=" $dep ${passed[$dep]}"
  done
  reach[$area]=$(tr ' ' '\n' <<<"$out" | sort -u | tr '\n' ' ')
done

status=0
while IFS= read -r file; do
  rel=${file#src/}
  area_of "$rel"
  area=$REPLY
  if [[ -z ${links[$area]+x} ]]; then
    echo "$file: src/$area has no ostrel_area() block in CMakeLists.txt" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%\"*}
    area_of "$target"
    target=$REPLY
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

# docs/architecture.md describes every area in one paragraph that starts with its name in bold
# code ("**`name`**"), and describes no area that CMakeLists.txt does not declare.
doc=docs/architecture.md
declare -A described=()
while IFS= read -r name; do
  if [[ -n ${described[$name]+x} ]]; then
    echo "$doc: area $name is described twice" >&2
    status=1
  fi
  described[$name]=1
  if [[ -z ${links[$name]+x} ]]; then
    echo "$doc: $name is described, but CMakeLists.txt declares no such area" >&2
    status=1
  fi
done < <(grep -oE '^\*\*`[a-z0-9_/]+`\*\*' "$doc" | sed -E 's/^\*\*`//; s/`\*\*$//')
for area in "${!links[@]}"; do
  if [[ -z ${described[$area]+x} ]]; then
    echo "$doc: area $area has no paragraph (one starting with **\`$area\`**)" >&2
    status=1
  fi
done

exit $status

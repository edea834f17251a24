#!/usr/bin/env bash
# Checks that the areas under src/ include only areas below them: every `#include "<area>/...`
# in a file of another area must be an edge of the table below. Run by .ci/run; a new area or a
# new edge is one line here, added with the change that needs it.
set -euo pipefail
cd "$(dirname "$0")/.."

# area: the areas its files may include (its own folder is always allowed).
declare -A allowed=(
  [platform]="util"
  # util/panic.cpp alone reaches down into the platform layer (thread name, process exit).
  [util]="platform"
  [json]="util"
  [config]="json platform util"
  [diagnostics]="json platform util"
  [gpu]="platform util"
  [image]="platform util"
  [profile]="diagnostics json platform util"
  [wizard]="profile config json platform util"
  [content]="profile json platform util"
  [renderer]="gaussian_splat model_asset gpu image profile json platform util"
  [video_stream]="config diagnostics image json platform util"
  [playlist]="content config json platform util"
  [media_pipeline]="video_stream image content config json platform util"
  [tool_downloader]="config json platform util"
  [updater]="config json platform util"
  [streetview]="image config json platform util"
  [gaussian_splat]="image config json platform util"
  [model_asset]="config json platform util"
  [scenes]="gaussian_splat model_asset config json platform util"
  [dxgi_bridge]="gpu config platform util"
  [virtual_input]="config json platform util"
  [app]="video_stream playlist media_pipeline tool_downloader updater streetview gaussian_splat model_asset
         scenes dxgi_bridge virtual_input renderer content wizard profile image gpu diagnostics config json
         platform util"
  [api]="app video_stream playlist media_pipeline tool_downloader updater streetview gaussian_splat
         model_asset scenes dxgi_bridge virtual_input renderer content wizard profile image gpu diagnostics
         config json platform util"
  [main]="api app video_stream playlist media_pipeline tool_downloader updater streetview gaussian_splat
          model_asset scenes dxgi_bridge virtual_input renderer content wizard profile image gpu diagnostics
          config json platform util"
)

status=0
while IFS= read -r file; do
  rel=${file#src/}
  if [[ $rel == */* ]]; then area=${rel%%/*}; else area=main; fi
  if [[ -z ${allowed[$area]+x} ]]; then
    echo "$file: area '$area' is not in the table of tools/check_layers.sh" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%/*}
    [[ $target == "$area" ]] && continue
    if [[ " $(echo ${allowed[$area]}) " != *" $target "* ]]; then
      echo "$file: $area must not include $target ($line)" >&2
      status=1
    fi
  done < <(grep -E '^\s*#\s*include\s+"[a-z0-9_]+/' "$file" || true)
done < <(git ls-files --cached --others --exclude-standard 'src/*.h' 'src/*.cpp')

if [[ $status -ne 0 ]]; then
  echo "check_layers: include edges against the layers (see the table in tools/check_layers.sh)" >&2
fi
exit $status

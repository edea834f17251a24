#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the runtime needs.
# Idempotent: packages already present are left as they are. Run as root on Debian 12.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential g++ cmake ninja-build ccache mold pkg-config git
  clang-14 libclang-rt-14-dev clang-format-14
  libgtest-dev libgmock-dev googletest libbenchmark-dev
)

LIBRARY_PACKAGES=(
  libsdl2-dev libepoxy-dev libimgui-dev
  libegl-dev libgl-dev libgles-dev libegl1-mesa-dev libgl1-mesa-dri libglx-mesa0 mesa-utils
  libx11-dev libx11-xcb-dev libxcb1-dev libxext-dev libxtst-dev
  libboost1.81-dev
  # libcurl.so.4 and librsvg-2.so.2 are opened on first use rather than linked: their runtime
  # packages are named here as well as pulled in by the development ones.
  libcurl4-openssl-dev libcurl4 libssl-dev
  nlohmann-json3-dev libcli11-dev libhowardhinnant-date-dev tzdata
  libturbojpeg0-dev libstb-dev libwebp-dev libtiff-dev libgif-dev librsvg2-dev librsvg2-2
  libtinygltf-dev libtinyobjloader-dev libzip-dev libzstd-dev zlib1g-dev
  libqrcodegencpp-dev libsoundtouch-dev libfmt-dev libicu-dev
  fonts-dejavu-core
)

# Programs the runtime starts, and the tools the end-to-end tests drive it with.
TOOL_PACKAGES=(
  xvfb xauth x11-utils x11-apps xdotool imagemagick
  python3 python3-websockets
  curl wrk
  gdb
  librsvg2-bin zbar-tools
  nodejs chromium
  ffmpeg mkvtoolnix yt-dlp sox
  blender python3-numpy
  assimp-testmodels
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${BUILD_PACKAGES[@]}" "${LIBRARY_PACKAGES[@]}" "${TOOL_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
updated=0
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is already installed"
else
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  updated=1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ships inside some nodejs builds; Debian's own nodejs needs the separate npm package.
if ! command -v npm >/dev/null 2>&1; then
  [ "$updated" -eq 1 ] || $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# Node.js tools of the test suite (OpenAPI validator, browser driver), pinned by package-lock.json.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -d "$here/tests/node/node_modules" ] || [ "$here/tests/node/package-lock.json" -nt "$here/tests/node/node_modules" ]; then
  (cd "$here/tests/node" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$here/tests/node/node_modules"
fi

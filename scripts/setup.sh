#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12 (run as root).
# Idempotent: a second run installs nothing new.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  cmake ninja-build g++ pkg-config clang clang-format libclang-rt-14-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsodium-dev libcurl4-openssl-dev
  libbrotli-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev
  libgtest-dev
  # tests and the headless run
  fonts-noto-cjk fonts-dejavu-core
  dbus-daemon dunst pcmanfm
  xvfb xauth openbox wmctrl xdotool x11-utils imagemagick minisign openssl procps
  # the window's cases under a Wayland compositor, and their pointer device
  sway wtype mutter wayland-protocols libwayland-dev libwayland-bin libx11-dev
  # the check of the installed program: its desktop entry, a network namespace with loopback only
  desktop-file-utils iproute2
  # a heartbeat folder made read-only in a mount namespace of the shell's own
  util-linux mount
  chromium
  # benchmark peers
  nginx aria2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js with npm: the machine's own when it has one (it may not be Debian's), else Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Published page libraries and the browser-test driver, at the versions of package-lock.json.
if [ ! -d node_modules ] || ! npm ls --silent >/dev/null 2>&1; then
  npm ci --no-audit --no-fund --loglevel=error
fi

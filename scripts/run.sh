#!/usr/bin/env bash
# Sets up the machine, builds the shell with its backend and runs it. On the user's own display
# (an X display or a Wayland session) the program opens there and stays for the user. With no
# display at all, the shell runs under Xvfb with a small window manager, and a screenshot of the
# screen is saved to out/screenshot.png after a few seconds; the program is then closed through
# its window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DVZ_BUILD_BENCH=OFF >/dev/null
  cmake --build build-run -j "$(nproc)"
  exec build-run/bin/vovezaraza
fi

# Headless: release endpoints on a closed loopback port, so the demonstration sends nothing
# off this machine.
cmake -S . -B build-run-headless -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DVZ_BUILD_BENCH=OFF \
  "-DVZ_UPDATE_ENDPOINTS=https://127.0.0.1:9/latest.json;https://127.0.0.1:9/releases/download/updates/latest.json" \
  >/dev/null
cmake --build build-run-headless -j "$(nproc)"

mkdir -p out
# Xvfb picks a free display itself and writes its number once it accepts clients; what it says
# goes to out/xvfb.log.
xvfb_fd=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$xvfb_fd" 2>out/xvfb.log &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$xvfb_fd"' EXIT
for _ in $(seq 100); do
  grep -q . "$xvfb_fd" 2>/dev/null && break
  kill -0 $xvfb 2>/dev/null || { cat out/xvfb.log >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q . "$xvfb_fd" || { cat out/xvfb.log >&2; echo "Xvfb gave no display" >&2; exit 1; }
display=:$(head -n1 "$xvfb_fd")
DISPLAY=$display openbox >/dev/null 2>&1 &
# Only on this Xvfb, whatever else the environment names.
env -u WAYLAND_DISPLAY GDK_BACKEND=x11 DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
  build-run-headless/bin/vovezaraza &
shell=$!
sleep "${VZ_SCREENSHOT_DELAY:-8}"
DISPLAY=$display import -window root out/screenshot.png
echo "screenshot saved to out/screenshot.png"
# Close the window as a person would: the shell stops its backend and exits with 0.
win=$(DISPLAY=$display wmctrl -l | awk '/Vovezaraza/ {print $1; exit}')
if [ -n "$win" ]; then DISPLAY=$display wmctrl -ic "$win"; else kill -TERM $shell; fi
wait $shell && echo "the shell exited with code 0"

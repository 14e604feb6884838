#!/usr/bin/env bash
# Sets up the machine, builds every benchmark (bench/) and runs each once with its own defaults.
# Each prints its figures and a ratio against a peer measured in the same run; the ratio lines are
# repeated at the end. Not part of CI: the figures mean something on a quiet machine only. The peers
# are nginx, aria2c, the minisign CLI and WebKit's MiniBrowser under Xvfb (scripts/setup.sh
# installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Optimised as a release is, with the test hooks the start-up benchmark drives the shell through,
# and the release endpoints on the discard port of loopback, so the shell sends nothing off this
# machine.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_TEST_HOOKS=ON \
  -DBUILD_TESTING=OFF \
  "-DVZ_UPDATE_ENDPOINTS=https://127.0.0.1:9/latest.json;https://127.0.0.1:9/releases/download/updates/latest.json" \
  >/dev/null
cmake --build build-bench -j "$(nproc)"
bin=$PWD/build-bench/bin

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
benches=()
# run <name> <command...>: runs one benchmark, its output shown and kept for the summary.
run() {
  local name=$1
  shift
  benches+=("$name")
  echo "== $name"
  "$@" | tee "$out/$name"
}

run assets "$bin/assets_bench"
run verify "$bin/bench_verify"
run parallel_dl "$bin/parallel_dl_bench"
run sidecar_tree_stop "$bin/sidecar_tree_stop_bench"
run sidecar_readiness "$bin/sidecar_readiness_bench"
run startup env VZ_BIN_DIR="$bin" node bench/startup/startup_bench.js
run bridge_answer env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent NO_AT_BRIDGE=1 \
  xvfb-run -a "$bin/bridge_answer_bench"
# What the web process keeps per load of the main page, reloaded 250 times.
run reload env VZ_BIN_DIR="$bin" node bench/soak/soak_bench.js --reloads=250
# The soak runs for VZ_SOAK_MINUTES (45 by default): the growth it measures needs a long loop.
run soak env VZ_BIN_DIR="$bin" node bench/soak/soak_bench.js "${VZ_SOAK_MINUTES:-45}"

echo "== ratios"
for name in "${benches[@]}"; do
  grep -E 'ratio|speed vs|peak RSS' "$out/$name" | sed -E "s/^ */$name: /"
done

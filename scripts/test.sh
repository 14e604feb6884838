#!/usr/bin/env bash
# Sets up the machine, builds the shell and runs every test: the C++ tests, the browser tests of the
# pages and the end-to-end tests of the whole program under Xvfb; then the C++ unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzz targets for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

# Each stage prints the seconds since the start, to see where CI spends its time.
stage() {
  echo "== ${1} (at ${SECONDS} s)"
}

stage "set-up"
bash scripts/setup.sh

# The tracked C++ sources as the repository's .clang-format lays them out.
stage "format"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror

stage "build"

# The test build trusts the committed test key and asks release endpoints on loopback only. The
# built-in ones are on the discard port, where nothing answers; the end-to-end tests serve their
# releases themselves over TLS (with a CA that is made here) on ports they pick, and hand the
# addresses to the shell at start (VOVEZARAZA_TEST_UPDATE_ENDPOINTS, read by test builds only).
mkdir -p build/test-ca
if [ ! -s build/test-ca/ca.pem ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Vovezaraza Test CA" \
    -keyout build/test-ca/ca.key -out build/test-ca/ca.pem >/dev/null 2>&1
fi
# Every test build gets these, so no test can ever ask the maker's real endpoints.
test_settings=(
  "-DVZ_UPDATE_ENDPOINTS=https://127.0.0.1:9/latest.json;https://localhost:9/vovezaraza/vovezaraza-desktop/releases/download/updates/latest.json"
  "-DVZ_UPDATE_PUBKEY=$(base64 -w0 tests/fixtures/keys/e2e.pub)"
  "-DVZ_EXTRA_CA_FILE=$root/build/test-ca/ca.pem"
)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_TEST_HOOKS=ON -DVZ_WERROR=ON \
  "${test_settings[@]}" >/dev/null
cmake --build build -j "$jobs"
stage "tests"
# Unit and page tests in parallel; then the whole-program tests, one shell at a time, on a machine
# that is no longer busy with the others.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 -LE e2e
ctest --test-dir build --output-on-failure --timeout 600 -L e2e

# A packager's build: the Release configuration with the maker's settings, every target (-O3 warns
# where -O2 does not).
stage "release build"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_WERROR=ON >/dev/null
cmake --build build-release -j "$jobs"

# What ctest registers in a packager's build passes there, with no network but loopback.
stage "release tests"
unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
  ctest --test-dir build-release --output-on-failure -j "$jobs" --timeout 600

# The same build installed as a package holds it, and started once from there under Xvfb. It has
# the maker's release hosts built in: it runs in a network namespace of its own, with loopback only.
stage "install"
install_prefix=$(mktemp -d)
trap 'rm -rf "$install_prefix"' EXIT
cmake --install build-release --prefix "$install_prefix" >/dev/null
unshare --net sh -c 'ip link set lo up && exec node tests/install/start_installed.js "$1"' sh \
  "$install_prefix"

# Sanitizers over the C++ unit tests (no window needed).
stage "sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=address,undefined \
  -DVZ_WERROR=ON -DVZ_BUILD_SHELL=OFF -DVZ_BUILD_BENCH=OFF "${test_settings[@]}" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 600

stage "thread sanitizer"
# ThreadSanitizer over the tests of the code that shares state between threads: the runtime, the
# file export with its dialog pool, the backend supervisor, the ranged download, the update and the
# single-instance guard.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_SANITIZE=thread \
  -DVZ_WERROR=ON -DVZ_BUILD_SHELL=OFF -DVZ_BUILD_BENCH=OFF "${test_settings[@]}" >/dev/null
tsan_targets=(runtime_test file_export_test sidecar_tests parallel_dl_test update_test
  single_instance_test)
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
for t in "${tsan_targets[@]}"; do
  echo "ThreadSanitizer: $t"
  exe=$(find build-tsan -name "$t" -type f -perm -u+x | head -n1)
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$exe" --gtest_brief=1
done

stage "fuzzing"
# Fuzz targets of the signature, policy and release-manifest readers, a short fixed time each.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVZ_FUZZ=ON -DVZ_WERROR=ON -DVZ_BUILD_SHELL=OFF -DVZ_BUILD_BENCH=OFF "${test_settings[@]}" \
  >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_verify_signature fuzz_read_policy_doc \
  fuzz_read_policy_cache fuzz_read_bridge_message fuzz_read_release_manifest \
  fuzz_read_none_match
ctest --test-dir build-fuzz -L fuzz --output-on-failure --timeout 600
stage "done"

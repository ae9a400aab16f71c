#!/usr/bin/env bash
# Builds from scratch and runs the whole test suite twice: a normal build and
# one under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

rm -rf build/test-release build/test-asan
echo "== normal build"
bash scripts/build.sh build/test-release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== normal test run"
status=0
ctest --test-dir build/test-release --output-on-failure -j "$jobs" || status=1

echo "== sanitizer build (address, undefined)"
bash scripts/build.sh build/test-asan -DCMAKE_BUILD_TYPE=Debug -DWDF_SANITIZE=ON -DWDF_BUILD_BENCH=OFF
echo "== sanitizer test run"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build/test-asan --output-on-failure -j "$jobs" || status=1
exit $status

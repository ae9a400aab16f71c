#!/usr/bin/env bash
# Builds the suite under ThreadSanitizer and runs the tests that use several
# threads at once (their names contain "Concurren" or "Threads"). Run by hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
dir=build/tsan
bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWDF_TSAN=ON -DWDF_BUILD_BENCH=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$dir" --output-on-failure -R "${1:-Concurren|Threads}"

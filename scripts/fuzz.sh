#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a while. Run by hand:
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default 600); targets default to fuzz_ioproc and
# fuzz_tool. Each target's corpus grows in build/fuzz/corpus/<target>
# (seeded from fuzz/corpus/<target>); crashes land in
# build/fuzz/crashes/<target>/ (WDF_FUZZ_DIR moves build/fuzz) - copy them to tests/regressions/<target>/
# so that the test suite replays them. Runs in parallel (one job per
# target); the summary of each run is in build/fuzz/<target>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
command -v clang++ >/dev/null || { echo "fuzz: the targets need clang (apt-get install clang)" >&2; exit 2; }
seconds=${1:-600}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_ioproc fuzz_tool)

dir=${WDF_FUZZ_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWDF_LIBFUZZER=ON \
  -DWDF_SANITIZE=ON -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=OFF -DWDF_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
pids=()
for target in "${targets[@]}"; do
  corpus=$dir/corpus/$target
  crashes=$dir/crashes/$target
  mkdir -p "$corpus" "$crashes"
  # -rss_limit_mb: a file may ask for large blocks, and the read path must
  # not allocate more than the file can deliver.
  "$dir/fuzz/$target" "$corpus" "fuzz/corpus/$target" -max_total_time="$seconds" -max_len=65536 \
    -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" \
    >"$dir/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    echo "${targets[$i]}: FAILED, see $dir/${targets[$i]}.log and $dir/crashes/${targets[$i]}/"
  fi
  target=${targets[$i]}
  # The last status line carries the executions and coverage.
  grep -E '^#[0-9]+' "$dir/$target.log" | tail -1 | sed "s/^/$target: /" || true
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$dir/$target.log" | sed "s/^/$target: /" || true
done
exit $status

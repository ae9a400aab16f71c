#!/usr/bin/env bash
# Line and branch coverage of the test suite for the IOProc's own code
# (ioproc/, container/, codec/, support/). Run by hand; needs gcovr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
if ! command -v gcovr >/dev/null; then
  sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq gcovr
fi
dir=build/coverage
rm -rf "$dir"
bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Debug -DWDF_COVERAGE=ON -DWDF_BUILD_BENCH=OFF
# A failing test fails the script, but only after the report: the figures
# of a failing run still show where it went.
status=0
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure || status=$?
for area in ioproc container codec support; do
  echo "== $area"
  gcovr -r "$root" --object-directory "$dir" --filter "$root/$area/" --exclude-throw-branches --gcov-ignore-parse-errors \
        --exclude-unreachable-branches --print-summary -o "$dir/summary-$area.txt" 2>/dev/null | tail -3
done
if ! gcovr -r "$root" --object-directory "$dir" --filter "$root/(ioproc|container|codec|support)/" \
      --exclude-throw-branches --gcov-ignore-parse-errors --html-details -o "$dir/coverage.html" \
      >"$dir/coverage-html.log" 2>&1; then
  echo "coverage: the HTML report failed, see $dir/coverage-html.log" >&2
  ((status != 0)) || status=1
fi
echo "report: $dir/coverage.html"
exit "$status"

#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the
# release tree build/demo, and runs wdf info, wdf decode and wdf verify on
# the bundled samples. Outputs go to build/demo/out, never into samples/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
echo "== building build/demo (release)"
bash scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=Release -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=OFF >/dev/null
wdf=build/demo/tools/wdf
out=build/demo/out
rm -rf "$out"
mkdir -p "$out"

echo "== wdf info samples/tones.wdf samples/melody8.wdf"
"$wdf" info samples/tones.wdf samples/melody8.wdf
echo "== wdf decode samples/tones.wdf samples/melody8.wdf -o $out/"
"$wdf" decode samples/tones.wdf samples/melody8.wdf -o "$out/"
ls -l "$out"
echo "== wdf decode --start 1 --end 2.5 samples/tones.wdf -o $out/tones-cut.flac"
"$wdf" decode --start 1 --end 2.5 samples/tones.wdf -o "$out/tones-cut.flac"
echo "== wdf verify samples/tones.wdf samples/melody8.wdf"
"$wdf" verify samples/tones.wdf samples/melody8.wdf
echo "== wdf compare samples/tones.wav samples/tones.wdf"
"$wdf" compare samples/tones.wav samples/tones.wdf
echo "== done: decoded audio in $out"

#!/usr/bin/env bash
# Times decoding through GStreamer against the wdf tool, as whole
# processes, on a 10-minute 16-bit stereo 44.1 kHz file in the page cache:
#   gst-launch-1.0 filesrc ! wdfparse ! wdfdec ! fakesink
#   wdf decode -o - > /dev/null
# Each figure is the median of several runs (hyperfine when present). The
# target: GStreamer at no less than half the tool's speed (ratio >= 0.5).
#
#   bash bench/gst_decode.sh [RUNS]      (RUNS defaults to 9)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-9}
cores=$(nproc 2>/dev/null || echo 2)
jobs=$((cores < 8 ? cores : 8))

bash "$root/scripts/setup.sh"
build=$root/build/bench-gst
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target wdf wdf-synth gstwdf -j "$jobs" >/dev/null
wdf=$build/tools/wdf
work=$build/work
rm -rf "$work"
mkdir -p "$work"
export GST_PLUGIN_PATH=$build/plugins/gstreamer/plugin
export GST_REGISTRY=$work/registry.bin

echo "== making 10 minutes of 16-bit stereo 44.1 kHz audio"
"$build/tools/wdf-synth" --seconds 600 --rate 44100 --channels 2 --bits 16 "$work/src.wav"
"$wdf" encode -q "$work/src.wav" -o "$work/src.wdf"
cat "$work/src.wdf" >/dev/null  # into the page cache
gst-inspect-1.0 wdfparse >/dev/null  # the registry, before the first timed run
ls -l "$work/src.wdf"

gst_cmd="gst-launch-1.0 -q filesrc location=$work/src.wdf ! wdfparse ! wdfdec ! fakesink"
tool_cmd="$wdf decode -q -o - $work/src.wdf > /dev/null"

# median_ms NAME COMMAND: the median wall time of the command, in ms.
median_ms() {
  local name=$1; shift
  if command -v hyperfine >/dev/null; then
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/$name.json" -- "$*" >/dev/null
    python3 -c "import json,sys; print('%.1f' % (json.load(open(sys.argv[1]))['results'][0]['median']*1000))" "$work/$name.json"
  else
    local times=() t0 t1
    bash -c "$*" >/dev/null 2>&1
    for _ in $(seq 1 "$runs"); do
      t0=$(date +%s%N); bash -c "$*" >/dev/null 2>&1; t1=$(date +%s%N)
      times+=($(( (t1 - t0) / 1000 )))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f\n", a[int((NR+1)/2)]/1000}'
  fi
}

echo "== decode, median of $runs runs"
tool_ms=$(median_ms tool "$tool_cmd")
gst_ms=$(median_ms gst "$gst_cmd")
printf '  wdf decode -o - > /dev/null                      %8.1f ms\n' "$tool_ms"
printf '  filesrc ! wdfparse ! wdfdec ! fakesink           %8.1f ms\n' "$gst_ms"
ratio=$(python3 -c "print('%.2f' % ($tool_ms / $gst_ms))")
echo "  GStreamer at $ratio x the tool's speed (target: at least 0.5)"
python3 -c "import sys; sys.exit(0 if $tool_ms / $gst_ms >= 0.5 else 1)"

#!/usr/bin/env bash
# The page's decode speed in headless Chromium (WebAssembly, no threads)
# against the native code on the same 10-minute 16-bit stereo 44.1 kHz
# file, in the page cache:
#   - native: wdf_read_int16 through libwdf (bench_lib's read figure), the
#     codec alone (bench_codec, 16-bit stereo PACK blocks of 4096 bytes),
#     and wdf decode of the file to raw PCM (median of RUNS);
#   - the page: a decode of the whole file through wdf_read_pcm in its
#     worker (median of RUNS passes), the waveform pass, and the time to
#     draw the waveform once decoded.
# Targets: the page's decode at least a quarter of the native libwdf read;
# the waveform drawn in under a second after the decode.
# With --long, also a four-hour file (2.5 GB of PCM, past what the
# worker's memory can hold): listed, drawn and read at its end, with the
# peak memory of Chromium's processes.
#
#   bash bench/web_decode.sh [--long] [RUNS]          (RUNS defaults to 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
long=0
if [[ ${1:-} == --long ]]; then long=1; shift; fi
runs=${1:-5}
cores=$(nproc 2>/dev/null || echo 2)
# A shared machine: no more than 8 compile jobs.
cores=$(( cores > 8 ? 8 : cores ))

bash "$root/scripts/setup.sh"
build=$root/build/bench-web
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=ON -DWDF_BUILD_WEB=ON >/dev/null
cmake --build "$build" --target wdf wdf-synth web bench_lib bench_codec -j "$cores" >/dev/null
bash "$root/tests/web/install_modules.sh" "$root/tests/web" "$build/modules" >/dev/null
chromium=$(command -v chromium-headless-shell || command -v chromium)
wdf=$build/tools/wdf
work=$build/work
mkdir -p "$work"

echo "== making 10 minutes of 16-bit stereo 44.1 kHz audio"
if [[ ! -f $work/ten-minutes.wdf ]]; then
  "$build/tools/wdf-synth" --seconds 600 --rate 44100 --channels 2 --bits 16 "$work/ten-minutes.wav"
  "$wdf" encode -q -f "$work/ten-minutes.wav" -o "$work/ten-minutes.wdf"
  rm -f "$work/ten-minutes.wav"
fi
cat "$work/ten-minutes.wdf" >/dev/null

echo "== native"
lib_mbps=$("$build/bench/bench_lib" --benchmark_filter='read/' --benchmark_repetitions=3 2>/dev/null |
  sed -n 's/^read through wdf_read_int16 \([0-9.]*\) MB\/s.*/\1/p')
codec_mbps=$("$build/bench/bench_codec" --benchmark_filter='decode/16bit/stereo/PACK/4096$' --benchmark_repetitions=3 2>/dev/null |
  awk '$1 == "decode/16bit/stereo/PACK/4096" && $2 ~ /^[0-9]+$/ {print $2}' | tail -1)
times=()
for _ in $(seq 1 "$runs"); do
  rm -f "$work/out.raw"
  t0=$(date +%s%N); "$wdf" decode -q "$work/ten-minutes.wdf" -o "$work/out.raw"; t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000000 )))
done
tool_ms=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
rm -f "$work/out.raw"

echo "== the page in headless Chromium"
page_json=$(node "$root/bench/web_decode.mjs" --page "$build/web/page" --chromium "$chromium" \
  --modules "$build/modules/node_modules" --file "$work/ten-minutes.wdf" --runs "$runs")
page_bytes=$(cat "$build/web/page"/* | wc -c)

python3 - "$lib_mbps" "$codec_mbps" "$tool_ms" "$page_json" "$page_bytes" <<'PY'
import json, sys
lib, codec, tool_ms = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
page = json.loads(sys.argv[4])
pcm_mb = page["pcmBytes"] / 1e6
tool = pcm_mb / (tool_ms / 1000)
p = page["decodeMBps"]
print(f"page: {int(sys.argv[5])} bytes in 4 files")
print(f"{'native libwdf read (wdf_read_int16)':<46} {lib:8.0f} MB/s")
print(f"{'native codec alone (16-bit stereo PACK)':<46} {codec:8.0f} MB/s")
print(f"{'native wdf decode to raw (whole process)':<46} {tool:8.0f} MB/s  ({tool_ms:.0f} ms)")
print(f"{'page: decode through wdf_read_pcm':<46} {p:8.0f} MB/s  (passes {page['decodePassMs']} ms)")
print(f"  page / native libwdf read   {p / lib:5.2f}  (target >= 0.25)  {'ok' if p >= 0.25 * lib else 'MISSED'}")
print(f"  page / native wdf decode    {p / tool:5.2f}")
print(f"  page / native codec alone   {p / codec:5.2f}")
print(f"page: report {page['reportMs']} ms, waveform pass {page['waveformPassMs']} ms, listed {page['listedMs']} ms after the pick")
print(f"page: waveform drawn in {page['drawMs']:.1f} ms once decoded (target < 1000 ms)  {'ok' if page['drawMs'] < 1000 else 'MISSED'}")
print(f"page: longest gap between animation frames while decoding {page['longestFrameGapMs']} ms")
print(f"page: Chromium's memory {page['idleRssMB']} MB idle, {page['peakRssMB']} MB at most")
PY

if ((long)); then
  echo "== a four-hour file"
  if [[ ! -f $work/four-hours.wdf ]]; then
    "$build/tools/wdf-synth" --seconds 14400 --rate 44100 --channels 2 --bits 16 "$work/four-hours.wav"
    "$wdf" encode -q -f "$work/four-hours.wav" -o "$work/four-hours.wdf"
    rm -f "$work/four-hours.wav"
  fi
  long_json=$(node "$root/bench/web_decode.mjs" --page "$build/web/page" --chromium "$chromium" \
    --modules "$build/modules/node_modules" --file "$work/four-hours.wdf" --runs 1)
  python3 - "$long_json" <<'PY'
import json, sys
p = json.loads(sys.argv[1])
print(f"four hours: {p['fileBytes']} bytes of WDF, {p['pcmBytes']} bytes of PCM ({p['frames']} frames)")
print(f"  listed after {p['listedMs']} ms (report {p['reportMs']} ms); waveform ready after {p['waveformReadyMs']} ms, drawn in {p['drawMs']:.1f} ms")
print(f"  decode {p['decodeMBps']} MB/s; the last second read in {p['tailMs']} ms; playback from the slider 5 s before the end scheduled in {p['playFromSliderMs']} ms")
print(f"  Chromium's memory {p['idleRssMB']} MB idle, {p['peakRssMB']} MB at most; longest gap between animation frames {p['longestFrameGapMs']} ms")
PY
fi

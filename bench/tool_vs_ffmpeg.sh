#!/usr/bin/env bash
# Times the wdf tool against ffmpeg's IMA ADPCM, as whole processes, on a
# 10-minute 16-bit stereo 44.1 kHz file in the page cache:
#   - wdf decode of the WDF file to WAV   vs  ffmpeg decode of the IMA ADPCM WAV to PCM WAV
#   - wdf encode of the WAV to WDF        vs  ffmpeg encode of the WAV to IMA ADPCM WAV
#   - wdf decode -j N of N such files     vs  N times one file (throughput)
# Each figure is the median of several runs (hyperfine when present).
# Targets: both ratios at least 3; parallel throughput at least 0.6 x N.
#
#   bash bench/tool_vs_ffmpeg.sh [N] [RUNS]      (N defaults to min(4, cores), RUNS to 7)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=$(nproc 2>/dev/null || echo 2)
n=${1:-$((cores < 4 ? cores : 4))}
runs=${2:-7}

need=()
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v hyperfine >/dev/null || need+=(hyperfine)
if ((${#need[@]})); then
  echo "bench: installing ${need[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq || true
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null || true
fi
command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is not available" >&2; exit 2; }

bash "$root/scripts/setup.sh"
build=$root/build/bench-tool
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target wdf wdf-synth -j "$cores" >/dev/null
wdf=$build/tools/wdf
work=$build/work
rm -rf "$work"
mkdir -p "$work/par"

echo "== making 10 minutes of 16-bit stereo 44.1 kHz audio"
"$build/tools/wdf-synth" --seconds 600 --rate 44100 --channels 2 --bits 16 "$work/src.wav"
"$wdf" encode -q "$work/src.wav" -o "$work/src.wdf"
ffmpeg -nostdin -y -loglevel error -i "$work/src.wav" -c:a adpcm_ima_wav "$work/ima.wav"
for i in $(seq 1 "$n"); do cp "$work/src.wdf" "$work/par/f$i.wdf"; done
cat "$work"/*.wav "$work"/*.wdf "$work"/par/*.wdf >/dev/null  # into the page cache
ls -l "$work"/src.wav "$work"/src.wdf "$work"/ima.wav

# median_ms NAME OUTPUT COMMAND: the median wall time of the command, in
# ms. OUTPUT is removed before each run, so that no run pays for deleting
# the previous run's file.
median_ms() {
  local name=$1 output=$2; shift 2
  if command -v hyperfine >/dev/null; then
    hyperfine --style none --warmup 1 --runs "$runs" --prepare "rm -rf $output" \
      --export-json "$work/$name.json" -- "$*" >/dev/null
    python3 -c "import json,sys; print('%.1f' % (json.load(open(sys.argv[1]))['results'][0]['median']*1000))" "$work/$name.json"
  else
    local times=() t0 t1
    rm -rf "$output"; bash -c "$*" >/dev/null 2>&1
    for _ in $(seq 1 "$runs"); do
      rm -rf "$output"
      t0=$(date +%s%N); bash -c "$*" >/dev/null 2>&1; t1=$(date +%s%N)
      times+=($(( (t1 - t0) / 1000 )))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f\n", a[int((NR+1)/2)]/1000}'
  fi
}

echo "== timing ($runs runs each, median)"
wdf_dec=$(median_ms wdf_decode "$work/out-wdf.wav" "$wdf decode -q $work/src.wdf -o $work/out-wdf.wav")
ff_dec=$(median_ms ffmpeg_decode "$work/out-ff.wav" \
  "ffmpeg -nostdin -y -loglevel error -i $work/ima.wav -c:a pcm_s16le $work/out-ff.wav")
wdf_enc=$(median_ms wdf_encode "$work/out.wdf" "$wdf encode -q $work/src.wav -o $work/out.wdf")
ff_enc=$(median_ms ffmpeg_encode "$work/out-ima.wav" \
  "ffmpeg -nostdin -y -loglevel error -i $work/src.wav -c:a adpcm_ima_wav $work/out-ima.wav")
wdf_one=$(median_ms wdf_one "$work/par/out1" "$wdf decode -q -j 1 $work/par/f1.wdf -o $work/par/out1/")
wdf_par=$(median_ms wdf_par "$work/par/outn" "$wdf decode -q -j $n $work/par/*.wdf -o $work/par/outn/")

python3 - "$wdf_dec" "$ff_dec" "$wdf_enc" "$ff_enc" "$wdf_one" "$wdf_par" "$n" <<'PY'
import sys
wd, fd, we, fe, one, par, n = map(float, sys.argv[1:])
n = int(n)
def row(label, a, b, ratio, target):
    print(f"{label:<44} {a:9.1f} ms {b:9.1f} ms   ratio {ratio:5.2f}  (target >= {target})  {'ok' if ratio >= target else 'MISSED'}")
print(f"{'':<44} {'wdf':>12} {'ffmpeg':>12}")
row("decode to WAV (wdf vs ffmpeg IMA ADPCM)", wd, fd, fd / wd, 3)
row("encode from WAV (wdf vs ffmpeg IMA ADPCM)", we, fe, fe / we, 3)
speed = n * one / par
print(f"decode -j {n}: one file {one:.1f} ms, {n} files {par:.1f} ms: throughput {speed:.2f} x one file "
      f"(target >= {0.6 * n:.1f})  {'ok' if speed >= 0.6 * n else 'MISSED'}")
PY

#!/usr/bin/env bash
# wdf decode of N copies of a 10-minute 16-bit stereo 44.1 kHz file, with
# -j 1 and with -j J, alternating in one run: the median wall times and
# their ratio. Where perf works (perf stat -e instructions true), also the
# share of samples inside the kernel stand-in's memory calls (DosAllocMem,
# DosSetMem, DosFreeMem and all they call) at both settings.
#
#   bash bench/decode_jobs_scaling.sh BUILD_DIR [N] [J] [RUNS]
#
# N defaults to 16, J to 8, RUNS to 7. BUILD_DIR holds a built tree
# (tools/wdf, tools/wdf-synth); the files go to BUILD_DIR/decode-scaling,
# on the disk of the build, and the outputs of each run are removed before
# the next (not timed).
set -euo pipefail
build=$(cd "$1" && pwd)
n=${2:-16}
jobs=${3:-8}
runs=${4:-7}
wdf=$build/tools/wdf
work=$build/decode-scaling
rm -rf "$work"
mkdir -p "$work/in"

"$build/tools/wdf-synth" --seconds 600 --rate 44100 --channels 2 --bits 16 "$work/src.wav"
"$wdf" encode -q "$work/src.wav" -o "$work/src.wdf"
for i in $(seq -w 1 "$n"); do cp "$work/src.wdf" "$work/in/f$i.wdf"; done
cat "$work"/in/*.wdf >/dev/null  # into the page cache

# run_ms J: one decode of every file with -j J, in ms.
run_ms() {
  rm -rf "$work/out"
  mkdir "$work/out"
  local t0 t1
  t0=$(date +%s%N)
  "$wdf" decode -q -j "$1" "$work"/in/*.wdf -o "$work/out/"
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

run_ms 1 >/dev/null  # warm-up
one=() many=()
for _ in $(seq 1 "$runs"); do
  one+=("$(run_ms 1)")
  many+=("$(run_ms "$jobs")")
done
python3 - "$n" "$jobs" "${one[*]}" "${many[*]}" <<'EOF'
import statistics, sys
n, jobs, one, many = sys.argv[1], sys.argv[2], [int(x) for x in sys.argv[3].split()], [int(x) for x in sys.argv[4].split()]
m1, mj = statistics.median(one), statistics.median(many)
print(f"decode of {n} files: -j 1 {m1:.0f} ms, -j {jobs} {mj:.0f} ms (medians of {len(one)}): -j {jobs} is {m1 / mj:.2f}x faster")
print(f"  -j 1 runs: {one}")
print(f"  -j {jobs} runs: {many}")
EOF

if ! perf stat -e instructions true >/dev/null 2>&1; then
  echo "perf cannot count here: no profile of the memory calls"
  exit 0
fi
for j in 1 "$jobs"; do
  rm -rf "$work/out"
  mkdir "$work/out"
  perf record -q -o "$work/perf-j$j.data" --call-graph dwarf,16384 -F 4000 -- \
    "$wdf" decode -q -j "$j" "$work"/in/*.wdf -o "$work/out/" 2>/dev/null
  perf script -i "$work/perf-j$j.data" -F ip,sym 2>/dev/null | python3 -c '
import sys
calls = ("DosAllocMem", "DosSetMem", "DosFreeMem")
total = inside = 0
frames = []
def sample():
    global total, inside
    if frames:
        total += 1
        inside += any(c in f for f in frames for c in calls)
for line in sys.stdin:
    if line.strip():
        parts = line.split()
        if len(parts) >= 2: frames.append(parts[1])
    else:
        sample()
        frames = []
sample()
print("-j %s: %.2f%% of %d samples inside the memory calls" % (sys.argv[1], 100.0 * inside / max(total, 1), total))
' "$j"
done
rm -rf "$work/out"

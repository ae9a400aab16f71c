#!/usr/bin/env bash
# Whole-process decode of a 10-minute 16-bit stereo 44.1 kHz file against
# the limits around it, in one run, before and after a change:
#   - wdf decode to a new WAV file, by the tree's tool and by BASE's
#   - dd writing the same number of bytes to a new file on the same disk
#     (bs=1M, iflag=count_bytes): what writing alone costs here
#   - ffmpeg decoding the same audio as IMA ADPCM WAV to PCM WAV
# and wdf decode -j J of N copies to new files, by both tools; and the
# tree's decode of the one file on each thread count of THREADS (the
# plain decode takes one per core).
# Every round runs every command once, in turn; outputs are removed
# before each run (not timed), so every run writes a fresh file (and no
# sync: a removed file's pages are dropped, not written back). Printed:
# medians with the spread (min, quartiles, max) and the ratios taken
# within each round. Targets: decode within 1.3x of dd, at least 7x
# faster than ffmpeg; -j J no slower than BASE's.
#
#   bash bench/decode_vs_dd.sh [BASE] [ROUNDS] [N] [J] [THREADS]
#
# BASE is a git revision (default main), built from `git archive` into
# build/bench-dd/base; ROUNDS defaults to 11, N to 16, J to 8, THREADS to
# "1 2 4". The files
# go to build/bench-dd/work, on the disk of the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-main}
rounds=${2:-11}
n=${3:-16}
jobs=${4:-8}
threads=${5:-1 2 4}
command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is not installed (scripts/setup.sh installs it)" >&2; exit 2; }

out=$root/build/bench-dd
work=$out/work
build_tree() {  # SOURCE BUILD
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=OFF >/dev/null
  cmake --build "$2" --target wdf wdf-synth -j 8 >/dev/null
}
rm -rf "$out/base-src"
mkdir -p "$out/base-src"
git -C "$root" archive "$base" | tar -x -C "$out/base-src"
build_tree "$out/base-src" "$out/base"
build_tree "$root" "$out/tree"
before=$out/base/tools/wdf
after=$out/tree/tools/wdf

rm -rf "$work"
mkdir -p "$work/in"
"$out/tree/tools/wdf-synth" --seconds 600 --rate 44100 --channels 2 --bits 16 "$work/src.wav"
"$after" encode -q "$work/src.wav" -o "$work/src.wdf"
ffmpeg -nostdin -y -loglevel error -i "$work/src.wav" -c:a adpcm_ima_wav "$work/ima.wav"
for i in $(seq -w 1 "$n"); do cp "$work/src.wdf" "$work/in/f$i.wdf"; done
# The same bytes from both tools, and the size dd writes.
"$before" decode -q "$work/src.wdf" -o "$work/check-before.wav"
"$after" decode -q "$work/src.wdf" -o "$work/check-after.wav"
cmp "$work/check-before.wav" "$work/check-after.wav"
bytes=$(stat -c %s "$work/check-after.wav")
rm -f "$work"/check-*.wav
cat "$work"/*.wav "$work"/*.wdf "$work"/in/*.wdf >/dev/null  # into the page cache
echo "base $base ($(git -C "$root" rev-parse --short "$base")), tree $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD || echo ' with changes'); $bytes bytes of WAV; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work" "$before" "$after" "$bytes" "$rounds" "$n" "$jobs" "$threads" <<'EOF'
import os, shutil, statistics, subprocess, sys, time
work, before, after, nbytes, rounds, n, jobs, threads = sys.argv[1:]
rounds = int(rounds)
inputs = sorted(os.path.join(work, "in", f) for f in os.listdir(os.path.join(work, "in")))
out = os.path.join(work, "out.wav")
outdir = os.path.join(work, "outdir") + "/"
commands = [
    ("decode before", [before, "decode", "-q", os.path.join(work, "src.wdf"), "-o", out], out),
    ("decode after", [after, "decode", "-q", os.path.join(work, "src.wdf"), "-o", out], out),
    ("dd", ["dd", "if=/dev/zero", "of=" + out, "bs=1M", "count=" + nbytes, "iflag=count_bytes", "status=none"], out),
    ("ffmpeg decode", ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", os.path.join(work, "ima.wav"),
                       "-c:a", "pcm_s16le", out], out),
    (f"-j {jobs} x {n} before", [before, "decode", "-q", "-j", jobs] + inputs + ["-o", outdir], outdir),
    (f"-j {jobs} x {n} after", [after, "decode", "-q", "-j", jobs] + inputs + ["-o", outdir], outdir),
] + [(f"decode after -j {t}", [after, "decode", "-q", "-j", t, os.path.join(work, "src.wdf"), "-o", out], out)
     for t in threads.split()]

def fresh(path):
    if path.endswith("/"):
        shutil.rmtree(path, ignore_errors=True)
        os.mkdir(path)
    elif os.path.exists(path):
        os.unlink(path)

times = {name: [] for name, _, _ in commands}
for r in range(rounds + 1):  # the first round warms up
    for name, argv, target in commands:
        fresh(target)
        t0 = time.perf_counter()
        subprocess.run(argv, check=True)
        t = (time.perf_counter() - t0) * 1000
        if r > 0:
            times[name].append(t)
fresh(out)
shutil.rmtree(outdir, ignore_errors=True)

def spread(v):
    q = statistics.quantiles(v, n=4)
    return f"median {statistics.median(v):7.1f}  min {min(v):7.1f}  q1 {q[0]:7.1f}  q3 {q[2]:7.1f}  max {max(v):7.1f}"

print(f"{rounds} rounds, ms:")
for name, _, _ in commands:
    print(f"  {name:22s} {spread(times[name])}")

def ratios(a, b):  # a / b within each round
    return [x / y for x, y in zip(times[a], times[b])]

def line(label, v, target):
    q = statistics.quantiles(v, n=4)
    print(f"  {label:34s} median {statistics.median(v):5.2f}x  (q1 {q[0]:5.2f}, q3 {q[2]:5.2f})  {target}")

print("ratios within each round:")
for who in ("before", "after"):
    line(f"decode {who} / dd", ratios(f"decode {who}", "dd"), "target <= 1.3")
for who in ("before", "after"):
    line(f"ffmpeg / decode {who}", ratios("ffmpeg decode", f"decode {who}"), "target >= 7")
line("decode before / after", ratios("decode before", "decode after"), "")
for t in threads.split():
    line(f"decode after -j {t} / dd", ratios(f"decode after -j {t}", "dd"), "")
line(f"-j {jobs} x {n}: before / after", ratios(f"-j {jobs} x {n} before", f"-j {jobs} x {n} after"), "target >= 1")
EOF

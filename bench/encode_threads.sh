#!/usr/bin/env bash
# Encode of one file on several threads, as whole processes: a small
# program on wdf.h (bench/lib_encode_speed.c) encodes the 10-minute 16-bit
# stereo 44.1 kHz WAV with format.threads 1, 2, 4 and 8 at levels 0 and 4,
# and ffmpeg's IMA ADPCM encode of the same WAV runs in the same rounds.
# Each round runs every command once, in a rotated order, so that the
# machine's noise falls on all of them alike; the figures are the median
# of the rounds, with the spread (lowest and highest), and the ratios are
# given of the medians and of the lowest times. Level 0 and ffmpeg take a
# fraction of a second: they run three times as many rounds as level 4.
# Targets: 4 threads at least 2.2x faster than 1; at least 10x faster than
# ffmpeg with 4 threads; level 4 scales at least as well as level 0.
# Every output is checked byte for byte against the one-thread file.
#
#   bash bench/encode_threads.sh [ROUNDS]      (ROUNDS of level 4, defaults to 7)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
jobs=$(( $(nproc 2>/dev/null || echo 2) < 8 ? $(nproc 2>/dev/null || echo 2) : 8 ))
command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is not available (Debian: ffmpeg)" >&2; exit 2; }

build=$root/build/bench-encode
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target libwdf wdf-synth -j "$jobs" >/dev/null
libdir=$(dirname "$(find "$build" -name 'libwdf.so' -print -quit)")
work=$build/work
rm -rf "$work"
mkdir -p "$work"
cc -O2 -std=c11 -Wall -Wextra -Werror -I"$root/lib/include" "$root/bench/lib_encode_speed.c" \
  -L"$libdir" -lwdf -Wl,-rpath,"$libdir" -o "$work/lib_encode_speed"

echo "== making 10 minutes of 16-bit stereo 44.1 kHz audio"
"$build/tools/wdf-synth" --seconds 600 --rate 44100 --channels 2 --bits 16 "$work/src.wav"
cat "$work/src.wav" >/dev/null  # into the page cache
ls -l "$work/src.wav"
echo "== $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work" "$rounds" <<'PY'
import filecmp, os, statistics, subprocess, sys, time

work, rounds = sys.argv[1], int(sys.argv[2])
enc = os.path.join(work, "lib_encode_speed")
src = os.path.join(work, "src.wav")
commands = {}
for level in (0, 4):
    for threads in (1, 2, 4, 8):
        out = os.path.join(work, f"l{level}-t{threads}.wdf")
        commands[(level, threads)] = (out, [enc, src, out, str(threads), str(level)])
ima = os.path.join(work, "ima.wav")
commands["ffmpeg"] = (ima, ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", src, "-c:a", "adpcm_ima_wav", ima])

def run(key):
    out, argv = commands[key]
    if os.path.exists(out):
        os.remove(out)  # no run pays for deleting the last run's file
    t0 = time.perf_counter()
    subprocess.run(argv, check=True)
    return time.perf_counter() - t0

keys = list(commands)
for key in keys:  # a warm-up round, and the check of the outputs
    run(key)
for level in (0, 4):
    for threads in (2, 4, 8):
        if not filecmp.cmp(commands[(level, 1)][0], commands[(level, threads)][0], shallow=False):
            sys.exit(f"level {level}, {threads} threads: not the one-thread file")
print("outputs: every thread count gives the one-thread file, byte for byte")

times = {key: [] for key in keys}
for r in range(3 * rounds):
    order = keys[r % len(keys):] + keys[:r % len(keys)]
    for key in order:
        if key == "ffmpeg" or key[0] == 0 or r % 3 == 0:
            times[key].append(run(key))

med = {key: statistics.median(v) for key, v in times.items()}
def spread(key):
    v = times[key]
    return f"{min(v) * 1000:8.1f} .. {max(v) * 1000:8.1f}"
ff = med["ffmpeg"]
print(f"\n{3 * rounds} rounds (level 4: {rounds}); median wall time of the process, ms (lowest .. highest)")
print(f"{'ffmpeg IMA ADPCM encode':<28} {ff * 1000:9.1f}   ({spread('ffmpeg')})")
for level in (0, 4):
    one = med[(level, 1)]
    for threads in (1, 2, 4, 8):
        m = med[(level, threads)]
        print(f"{f'level {level}, {threads} thread(s)':<28} {m * 1000:9.1f}   ({spread((level, threads))})"
              f"   {one / m:5.2f}x one thread   {ff / m:6.2f}x ffmpeg")
def verdict(ok):
    return "ok" if ok else "MISSED"
for name, of in (("medians", med), ("lowest times", {key: min(v) for key, v in times.items()})):
    s0 = of[(0, 1)] / of[(0, 4)]
    s4 = of[(4, 1)] / of[(4, 4)]
    vs = of["ffmpeg"] / of[(0, 4)]
    print(f"\nof the {name}:")
    print(f"  4 threads against 1, level 0: {s0:.2f}x (target >= 2.2)  {verdict(s0 >= 2.2)}")
    print(f"  4 threads against ffmpeg, level 0: {vs:.2f}x (target >= 10)  {verdict(vs >= 10)}")
    print(f"  4 threads against 1, level 4: {s4:.2f}x (target >= level 0's {s0:.2f})  {verdict(s4 >= s0)}")
PY

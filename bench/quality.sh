#!/usr/bin/env bash
# Quality and speed of the encoder levels on music, as a table:
#   bench/quality.sh [BUILD_DIR]
# Builds bench_search in BUILD_DIR (default build/bench, Release), installs
# Debian's drascula-music package when it is missing (the material; or set
# WDF_MUSIC_DIR to a directory of 44.1 kHz stereo .ogg tracks), runs every
# level on the first 10 minutes of the tracks and on a 22.05 kHz mono mix,
# and prints SNR, gain over level 0 and speed (multiple of real time, one
# core; also as a ratio to level 0, measured in the same run). Extra
# arguments after BUILD_DIR go to bench_search (e.g. --benchmark_filter).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/bench}
shift || true

if [ -z "${WDF_MUSIC_DIR:-}" ]; then
  if ! dpkg-query -W -f='${Status}' drascula-music 2>/dev/null | grep -q "install ok installed"; then
    echo "installing drascula-music, the benchmark's music" >&2
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y drascula-music >&2 || { $sudo apt-get update >&2 && $sudo apt-get install -y drascula-music >&2; }
  fi
  export WDF_MUSIC_DIR=/usr/share/scummvm/drascula/audio
fi

bash "$root/scripts/setup.sh"
# A new build directory is configured for Release; an existing one is used as it is.
if [ -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" >/dev/null
else
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$dir" --target bench_search -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$dir/bench/bench_search" --benchmark_out="$json" --benchmark_out_format=json "$@" >&2

python3 - "$json" <<'PY'
import json, re, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if "error_occurred" not in b or not b["error_occurred"]]
rows = {}
for b in runs:
    m = re.match(r"EncodeLevel/(\w+)/(\d+)", b["name"])
    if m:
        rows.setdefault(m.group(1), {})[int(m.group(2))] = b
materials = [("stereo44k", "44.1 kHz stereo"), ("mono22k", "22.05 kHz mono")]
levels = sorted({lvl for r in rows.values() for lvl in r})
if not levels:
    sys.exit("no results")
head = "| level | search |"
rule = "|---|---|"
for _, title in materials:
    head += f" {title}: SNR dB | gain dB | x real time | speed / level 0 |"
    rule += "---:|---:|---:|---:|"
print(head)
print(rule)
for lvl in levels:
    label = next((rows[m][lvl].get("label", "") for m, _ in materials if lvl in rows.get(m, {})), "")
    line = f"| {lvl} | {label} |"
    for m, _ in materials:
        r = rows.get(m, {})
        if lvl not in r or 0 not in r:
            line += " - | - | - | - |"
            continue
        b, b0 = r[lvl], r[0]
        line += (f" {b['snr_db']:.2f} | {b['snr_db'] - b0['snr_db']:+.2f} | {b['x_realtime']:.0f} |"
                 f" {b['x_realtime'] / b0['x_realtime']:.2f} |")
    print(line)
print()
for m, title in materials:
    r = rows.get(m, {})
    if 0 not in r or 1 not in r:
        continue
    top = max(r)
    g1 = r[1]["snr_db"] - r[0]["snr_db"]
    s1 = r[1]["x_realtime"] / r[0]["x_realtime"]
    v2 = f", {r[1]['x_realtime'] / r[2]['x_realtime']:.1f} times level 2's" if 2 in r else ""
    gt = r[top]["snr_db"] - r[0]["snr_db"]
    print(f"{title}: level 1 {g1:+.2f} dB at {s1:.2f} of level 0's speed{v2} "
          f"(target +4.5 dB, at least twice level 2's speed); "
          f"level {top} {gt:+.2f} dB, {r[top]['snr_db']:.2f} dB, {r[top]['x_realtime']:.0f}x real time "
          f"(target +6 dB, 24 dB, 30x)")
PY

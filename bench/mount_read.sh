#!/usr/bin/env bash
# Times reads through wdf mount against wdf decode: cat of a mounted
# 10-minute stereo file to /dev/null (the first read on a fresh mount, then
# a second read of the same file), wdf decode of the same file to a null
# output, and stat of a 1,000-file folder after its first listing. Each
# figure is the best of RUNS runs. Needs /dev/fuse and fusermount3 (or root).
#
#   bash bench/mount_read.sh [RUNS]     (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}

cores=$(nproc 2>/dev/null || echo 2)
jobs=$((cores < 8 ? cores : 8))
build=$root/build/bench-mount
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target wdf wdf-synth -j "$jobs" >/dev/null
wdf=$build/tools/wdf
work=$(mktemp -d)
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do fusermount3 -u -z "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s%N; }
# Best wall time, in seconds, of runs of "$@" (output to /dev/null).
best() {
  local best_ns=
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    local ns=$((t1 - t0))
    if [[ -z $best_ns || $ns -lt $best_ns ]]; then best_ns=$ns; fi
  done
  printf '%d.%06d' $((best_ns / 1000000000)) $(((best_ns % 1000000000) / 1000))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mb_per_s() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / s / 1e6 }'; }

mount_at() {  # source mountpoint [options]
  mkdir -p "$2"
  "$wdf" mount "$@"
  mounts+=("$2")
}
umount_at() { "$wdf" umount "$1"; }

echo "== preparing a 10-minute 16-bit stereo file and 1000 small ones in $work"
mkdir -p "$work/src" "$work/many"
"$build/tools/wdf-synth" --seconds 600 --rate 44100 --channels 2 --bits 16 "$work/ten.wav"
"$wdf" encode -q "$work/ten.wav" -o "$work/src/ten.wdf"
rm "$work/ten.wav"
"$build/tools/wdf-synth" --seconds 2 --rate 44100 --channels 2 --bits 16 "$work/short.wav"
"$wdf" encode -q "$work/short.wav" -o "$work/short.wdf"
for ((i = 0; i < 1000; i++)); do cp "$work/short.wdf" "$work/many/take$i.wdf"; done
cat "$work/src/ten.wdf" >/dev/null  # the source in the page cache for every reader alike

decode_stream() { "$wdf" decode -q "$work/src/ten.wdf" -o -; }
decode_file() { "$wdf" decode -q -f "$work/src/ten.wdf" -o "$work/decoded.wav"; }
t_stream=$(best decode_stream)
t_file=$(best decode_file)
size=$(stat -c %s "$work/decoded.wav")
rm "$work/decoded.wav"

# A fresh mount for every first read: nothing of the file in any cache.
first_read() {
  mount_at "$work/src" "$work/mnt"
  local t0 t1
  t0=$(now)
  cat "$work/mnt/ten.wav" >/dev/null
  t1=$(now)
  umount_at "$work/mnt"
  echo $((t1 - t0))
}
best_first=
for ((i = 0; i < runs; i++)); do
  ns=$(first_read)
  if [[ -z $best_first || $ns -lt $best_first ]]; then best_first=$ns; fi
done
t_first=$(printf '%d.%06d' $((best_first / 1000000000)) $(((best_first % 1000000000) / 1000)))

mount_at "$work/src" "$work/mnt"
cat "$work/mnt/ten.wav" >/dev/null
second_read() { cat "$work/mnt/ten.wav"; }
t_second=$(best second_read)
umount_at "$work/mnt"

# The folder of 1000 files: the first listing walks every file's block
# headers; stat of every file afterwards is answered from what it learnt.
mount_at "$work/many" "$work/mnt-many"
t0=$(now)
ls -l "$work/mnt-many" >/dev/null
t1=$(now)
t_first_list=$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.6f", ns / 1e9 }')
stat_all() { (cd "$work/mnt-many" && stat -c %s -- *.wav); }
list_again() { ls -l "$work/mnt-many"; }
t_stat=$(best stat_all)
t_list=$(best list_again)
umount_at "$work/mnt-many"

echo
echo "10-minute 16-bit stereo file, $size bytes of WAV (best of $runs)"
printf '  %-44s %9s s  %5s MB/s\n' "wdf decode -o - > /dev/null" "$t_stream" "$(mb_per_s "$size" "$t_stream")"
printf '  %-44s %9s s  %5s MB/s\n' "wdf decode -o FILE.wav" "$t_file" "$(mb_per_s "$size" "$t_file")"
printf '  %-44s %9s s  %5s MB/s\n' "cat mounted file, first read (fresh mount)" "$t_first" "$(mb_per_s "$size" "$t_first")"
printf '  %-44s %9s s  %5s MB/s\n' "cat mounted file, second read" "$t_second" "$(mb_per_s "$size" "$t_second")"
echo "  first read against decode to a null output: $(ratio "$t_stream" "$t_first") (at least 0.33 wanted)"
echo
echo "Folder of 1000 files"
printf '  %-44s %9s s\n' "ls -l, first listing (walks every file)" "$t_first_list"
printf '  %-44s %9s s  (under 0.2 s wanted)\n' "stat of all 1000 files after it" "$t_stat"
printf '  %-44s %9s s\n' "ls -l again" "$t_list"

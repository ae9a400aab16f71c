#!/usr/bin/env bash
# Times wdf decode, info and verify on files of many small damaged blocks
# (and of many empty blocks), at two sizes ten times apart, and prints the
# ratio of the times and each run's peak memory. Linear work gives a ratio
# near 10 and the same memory at both sizes; work that compares every block
# with every other gives 100.
#
#   bash bench/tool_block_scaling.sh [SMALL]     (SMALL blocks, default 100000; the large file has 10 x SMALL)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
small=${1:-100000}
large=$((small * 10))

cores=$(nproc 2>/dev/null || echo 2)
jobs=$((cores < 8 ? cores : 8))
build=$root/build/bench-scaling
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target wdf -j "$jobs" >/dev/null
wdf=$build/tools/wdf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 16-bit stereo, 44.1 kHz. A rejected block: marker "XXXX", 4 code bytes and
# 1 direction byte (21 bytes). An empty block: 16 zero bytes (the file is
# sparse).
make_file() {  # kind blocks path
  perl -e '
    my ($kind, $n, $path) = @ARGV;
    my $block = $kind eq "rejected" ? "XXXX" . pack("vvVV", 0, 0, 4, 1) . ("\0" x 5) : "\0" x 16;
    my $data = $n * length($block);
    open(my $f, ">:raw", $path) or die "$path: $!";
    print $f "RIFF", pack("V", ($data + 36) % 2**32), "WDF fmt ", pack("VvvVVvv", 16, 761, 2, 44100, 176400, 4, 16),
             "data", pack("V", $data % 2**32);
    if ($kind eq "rejected") { print $f $block x $n; } else { truncate($f, 44 + $data) or die; }
    close($f);' "$@"
}

# Seconds and peak kilobytes of one run (status 1, damage, is expected).
measure() {
  /usr/bin/time -o "$work/time" -f "%e %M" "$@" >/dev/null 2>&1 || true
  tail -1 "$work/time"
}

printf "%-9s %-7s %12s %12s %8s %14s %14s\n" kind command "${small} s" "${large} s" ratio "${small} KB" "${large} KB"
for kind in rejected empty; do
  make_file "$kind" "$small" "$work/small.wdf"
  make_file "$kind" "$large" "$work/large.wdf"
  for command in decode info verify; do
    args=("$command")
    [[ $command == decode ]] && args+=(-f -o "$work/out.wav")
    [[ $command == info ]] && args+=(--json)
    read -r ts ms < <(measure "$wdf" "${args[@]}" "$work/small.wdf")
    read -r tl ml < <(measure "$wdf" "${args[@]}" "$work/large.wdf")
    ratio=$(awk -v a="$ts" -v b="$tl" 'BEGIN { if (a > 0) printf "%.1f", b / a; else print "-" }')
    printf "%-9s %-7s %12s %12s %8s %14s %14s\n" "$kind" "$command" "$ts" "$tl" "$ratio" "$ms" "$ml"
  done
done

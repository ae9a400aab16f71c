#!/usr/bin/env bash
# wdf on long files, measured beside another build of it (before/after):
#  - info of a one-hour file against decoding it (info reads block headers
#    only; the target is info at least 10x faster);
#  - peak resident memory of info, verify, decode and decode -o - on 10 s,
#    1 h and 4 h files, and what it adds per block over the 10 s file;
#  - a one-second clip (--start/--end) in the middle and near the end of the
#    1 h and 4 h files (a 4 h file holds more than 2^31 decoded bytes).
# Times are the best and worst of REPEAT runs (the machine is shared).
#
#   bash bench/tool_long_files.sh BUILD [PEER_BUILD] [REPEAT]   (REPEAT: 3)
set -euo pipefail
build=$(realpath "$1")
peer=${2:+$(realpath "$2")}
repeat=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
synth=$build/tools/wdf-synth

# 16-bit stereo 44.1 kHz, coded in 4096-byte blocks.
for length in 10s:10 1h:3600 4h:14400; do
  name=${length%%:*}
  "$synth" --seconds "${length#*:}" --rate 44100 --channels 2 --bits 16 "$work/$name.wav"
  "$build/tools/wdf" encode -q -f "$work/$name.wav" -o "$work/$name.wdf"
  rm -f "$work/$name.wav"
done
blocks() { "$build/tools/wdf" info --json "$work/$1.wdf" | sed 's/.*"blocks":{"total":\([0-9]*\).*/\1/'; }

# best and worst wall seconds of a command over $repeat runs, and the least user+sys
best_of() {
  local best="" worst="" cpu=""
  for _ in $(seq "$repeat"); do
    # Wall time to the millisecond (time's %e gives hundredths).
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    read -r _ u s <"$work/t"
    e=$(echo "scale=3; ($t1 - $t0) / 1000000000" | bc)
    c=$(echo "$u + $s" | bc)
    if [ -z "$best" ] || [ "$(echo "$e < $best" | bc)" = 1 ]; then best=$e; fi
    if [ -z "$worst" ] || [ "$(echo "$e > $worst" | bc)" = 1 ]; then worst=$e; fi
    if [ -z "$cpu" ] || [ "$(echo "$c < $cpu" | bc)" = 1 ]; then cpu=$c; fi
  done
  echo "$best $worst $cpu"
}
rss() {  # peak resident kilobytes
  /usr/bin/time -f "%M" -o "$work/m" "$@" >/dev/null 2>&1 || true
  cat "$work/m"
}

for b in "$build" ${peer:+"$peer"}; do
  wdf=$b/tools/wdf
  echo "== $b"
  read -r ib iw ic < <(best_of "$wdf" info "$work/1h.wdf")
  read -r db dw dc < <(best_of "$wdf" decode -q -f "$work/1h.wdf" -o "$work/out.wav")
  read -r sb sw sc < <(best_of sh -c "'$wdf' decode -q '$work/1h.wdf' -o - >/dev/null")
  echo "1 h: info ${ib}-${iw} s (cpu $ic), decode to a file ${db}-${dw} s (cpu $dc), decode -o - ${sb}-${sw} s (cpu $sc)"
  echo "     decode / info: $(echo "scale=1; $db / $ib" | bc)x; cpu of -o - / to a file: $(echo "scale=2; $sc / $dc" | bc)"
  rm -f "$work/out.wav"
  echo "peak RSS (kB)      10s        1h        4h   bytes/block over 10 s (4 h)"
  for cmd in info verify decode decode-stdout; do
    row=""
    declare -A kb=()
    for name in 10s 1h 4h; do
      case $cmd in
        info) kb[$name]=$(rss "$wdf" info "$work/$name.wdf") ;;
        verify) kb[$name]=$(rss "$wdf" verify -q "$work/$name.wdf") ;;
        decode) kb[$name]=$(rss "$wdf" decode -q -f "$work/$name.wdf" -o "$work/out.wav"); rm -f "$work/out.wav" ;;
        decode-stdout) kb[$name]=$(rss sh -c "exec '$wdf' decode -q '$work/$name.wdf' -o - >/dev/null") ;;
      esac
      row+=$(printf " %9s" "${kb[$name]}")
    done
    per=$(echo "scale=1; (${kb[4h]} - ${kb[10s]}) * 1024 / ($(blocks 4h) - $(blocks 10s))" | bc)
    printf "%-14s%s   %s\n" "$cmd" "$row" "$per"
  done
  declare -A best=()
  for name in 1h 4h; do
    line="clip of 1 s in $name:"
    for at in 0.5 0.9; do
      secs=$( [ "$name" = 1h ] && echo 3600 || echo 14400 )
      start=$(echo "$secs * $at" | bc)
      end=$(echo "$start + 1" | bc)
      read -r cb cw cc < <(best_of "$wdf" decode -q -f --start "$start" --end "$end" "$work/$name.wdf" -o "$work/clip.wav")
      line+=" at ${at}: ${cb}-${cw} s"
      best[$name$at]=$cb
    done
    echo "$line"
  done
  # The target: a clip anywhere in 4 h at most twice a clip in 1 h.
  echo "     4 h / 1 h, best times: at 0.5 $(echo "scale=2; ${best[4h0.5]} / ${best[1h0.5]}" | bc)x," \
       "at 0.9 $(echo "scale=2; ${best[4h0.9]} / ${best[1h0.9]}" | bc)x (target <= 2)"

  rm -f "$work/clip.wav"
done

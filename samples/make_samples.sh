#!/usr/bin/env bash
# Regenerates the bundled samples: synthesizes the two WAV sources with
# wdf-synth and encodes them with wdf encode.
#   bash samples/make_samples.sh [BUILD_DIR]     (default: build/demo)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${1:-build/demo}")
if [[ ! -x $build/tools/wdf || ! -x $build/tools/wdf-synth ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWDF_BUILD_TESTS=OFF -DWDF_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target wdf wdf-synth -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
fi
cd "$root/samples"
# Three seconds of stereo: a chord under a tremolo, then a melody (left),
# and a sweep from 100 Hz to 8 kHz (right).
"$build/tools/wdf-synth" --seconds 3 --rate 44100 --channels 2 --bits 16 tones.wav
# Two seconds of 8-bit mono at 22050 Hz: the same material mixed down.
"$build/tools/wdf-synth" --seconds 2 --rate 22050 --channels 1 --bits 8 melody8.wav
"$build/tools/wdf" encode -f -q tones.wav melody8.wav
ls -l tones.wav tones.wdf melody8.wav melody8.wdf

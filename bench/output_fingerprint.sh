#!/usr/bin/env bash
# Prints the SHA-256 of every file a build's tools write from the bundled
# samples: the synthesized sources, their encodes at every encoder level
# (8-bit, 16-bit, mono mix), and the decodes of those. Two builds that
# print the same list write byte-identical files.
#   bash bench/output_fingerprint.sh BUILD_DIR [LEVELS]   (default levels: "0 1 2 3 4")
set -euo pipefail
build=$(realpath "$1")
wdf=$build/tools/wdf
synth=$build/tools/wdf-synth
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$synth" --seconds 3 --rate 44100 --channels 2 --bits 16 tones.wav
"$synth" --seconds 2 --rate 22050 --channels 1 --bits 8 melody8.wav
levels=${2:-0 1 2 3 4}
for level in $levels; do
  "$wdf" encode -q -f --quality "$level" tones.wav -o "tones-q$level.wdf"
  "$wdf" encode -q -f --quality "$level" --bits 8 tones.wav -o "tones8-q$level.wdf"
  "$wdf" encode -q -f --quality "$level" --mono tones.wav -o "tonesmono-q$level.wdf"
  "$wdf" encode -q -f --quality "$level" melody8.wav -o "melody8-q$level.wdf"
done
for f in *.wdf; do "$wdf" decode -q -f "$f" -o "${f%.wdf}.decoded.wav"; done
sha256sum -- *.wav *.wdf | sort -k2

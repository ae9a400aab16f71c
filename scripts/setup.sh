#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing.
set -euo pipefail

packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libsndfile1-dev libcli11-dev file man-db
          gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps
          gstreamer1.0-plugins-good libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev python3-gst-1.0
          python3-dev python3-numpy pybind11-dev python3-pybind11 python3-pytest python3-soundfile
          fuse3 libfuse3-dev sox ffmpeg bash-completion zsh)
# The web page: emscripten builds it; its tests drive Chromium from node
# (puppeteer-core, which the tests install with npm).
packages+=(emscripten chromium chromium-headless-shell nodejs)
# npm comes with some builds of nodejs and as a package of its own with
# Debian's: asked for only when the command is missing.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi
# A clang build (CC=clang CXX=clang++) needs the compiler and its run-time
# libraries for the sanitizers and libFuzzer, which clang only recommends.
if [[ ${CC:-}${CXX:-} == *clang* ]]; then
  packages+=(clang libclang-rt-dev)
fi
missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the web tests' node modules (puppeteer-core, which drives the
# system's Chromium; it downloads no browser) into DIR from the lock file,
# unless they are there already from the same lock file.
#   install_modules.sh SOURCE_DIR DIR
set -uo pipefail
src=$1 dir=$2
mkdir -p "$dir"
if [[ -d $dir/node_modules/puppeteer-core ]] && cmp -s "$src/package-lock.json" "$dir/package-lock.json"; then
  echo "node modules: up to date in $dir"
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "skipped: npm is not installed (scripts/setup.sh installs it), so puppeteer-core cannot be installed"
  exit 77
fi
cp "$src/package.json" "$src/package-lock.json" "$dir/"
if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); then
  rm -rf "$dir/node_modules"
  echo "skipped: npm could not install puppeteer-core (no registry?); the web tests will say so"
  exit 77
fi
echo "node modules: installed in $dir"

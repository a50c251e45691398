#!/usr/bin/env bash
# The setup page's browser tests and benchmark: Debian's Chromium driven by
# playwright-core (the library only, no browser download) in .deps/node,
# and wrk for the state-poll benchmark.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_apt chromium wrk fonts-dejavu-core fonts-noto-core
# Node may come from another source that bundles npm (Debian's npm conflicts with it).
command -v npm >/dev/null 2>&1 || need_apt nodejs npm
PW_VERSION=1.65.1
dir="$NB_DEPS/node"
if [ "$(cat "$dir/node_modules/playwright-core/package.json" 2>/dev/null | grep -o '"version": *"[^"]*"' | grep -o '[0-9][0-9.]*')" != "$PW_VERSION" ]; then
  mkdir -p "$dir"
  [ -f "$dir/package.json" ] || echo '{"name":"nadrel-bridge-browser-tests","private":true}' >"$dir/package.json"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund --silent \
    "playwright-core@$PW_VERSION" >/dev/null
fi

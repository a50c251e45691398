#!/usr/bin/env bash
# The setup page's browser tests and benchmark: Debian's Chromium driven by
# playwright-core (the library only, no browser download), and wrk for the
# state-poll benchmark. playwright-core lives in the cache, in a folder named
# by its version; .deps/node links to it.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_apt chromium wrk fonts-dejavu-core fonts-noto-core
# Node may come from another source that bundles npm (Debian's npm conflicts with it).
command -v npm >/dev/null 2>&1 || need_apt nodejs npm
PW_VERSION=1.65.1
dir="$NB_CACHE/node-playwright-core-$PW_VERSION"
if [ ! -f "$dir/.complete" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  echo '{"name":"nadrel-bridge-browser-tests","private":true}' >"$dir/package.json"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund --silent \
    "playwright-core@$PW_VERSION" >/dev/null
  touch "$dir/.complete"
fi
link_deps node "$dir"

#!/usr/bin/env bash
# Browser tests of the setup page: Debian's Chromium driven by playwright-core
# against the real program, the cloud simulator and the RTSP test camera.
# Screenshots land in test-artifacts/. NB_BRIDGE_BIN picks the program; by
# default build/nadrel-bridge when it serves the setup page, else the
# build/ui-harness stand-in.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${NB_BUILD_DIR:-build}"
node=".deps/bin/node"  # Node.js 20 or newer, placed by scripts/setup.d/50-browser.sh
bin="${NB_BRIDGE_BIN:-}"
if [ -z "$bin" ]; then
  bin="$build/ui-harness"
  tmp="$(mktemp -d)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "$build/nadrel-bridge" -no-browser -port "$port" -data "$tmp" -api http://127.0.0.1:9 >"$tmp/out" 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    if "$node" -e "fetch('http://127.0.0.1:$port/api/state').then(r => process.exit(r.ok ? 0 : 1), () => process.exit(1))"; then
      bin="$build/nadrel-bridge"
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
fi
echo "browser tests against $bin"
NB_BUILD_DIR="$build" "$node" tests/browser/setup_page.test.mjs --bin "$bin"

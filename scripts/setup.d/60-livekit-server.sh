#!/usr/bin/env bash
# Live view tests: a LiveKit server built from the Go module proxy at a pinned
# version into the cache (a folder named by that version and the Go
# version); .deps/bin/server links to it. Tests run it in --dev mode on
# loopback.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

LK_SERVER_VERSION="v1.13.5"
# (v1.13.6 and later carry replace directives
# to modules that the proxy does not serve, so the pin stays at v1.13.5).
command -v go >/dev/null || need_apt golang-go
go_version="$(go env GOVERSION)"
server_dir="$NB_CACHE/livekit-server-${LK_SERVER_VERSION}-${go_version}"
if [ ! -x "$server_dir/server" ] || [ ! -f "$server_dir/.complete" ]; then
  rm -rf "$server_dir"
  mkdir -p "$server_dir"
  echo "setup: building livekit-server ${LK_SERVER_VERSION} with ${go_version} (a few minutes the first time)"
  GOBIN="$server_dir" go install "github.com/livekit/livekit-server/cmd/server@${LK_SERVER_VERSION}"
  touch "$server_dir/.complete"
fi
link_deps bin/server "$server_dir/server"

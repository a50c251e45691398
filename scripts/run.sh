#!/usr/bin/env bash
# Sets up this machine, builds the bridge and starts it. Arguments go to the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/nadrel-bridge "$@"

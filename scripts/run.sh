#!/usr/bin/env bash
# Sets up this machine for running the bridge, builds the program and starts
# it. Arguments go to the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --run
NB_BUILD_TARGETS=nadrel-bridge bash scripts/build.sh
exec build/nadrel-bridge "$@"

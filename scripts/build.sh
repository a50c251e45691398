#!/usr/bin/env bash
# Configures and builds into build/ (or $NB_BUILD_DIR). Extra arguments go to
# cmake's configure step. NB_BUILD_TARGETS (space-separated) builds only those
# targets (scripts/run.sh builds just the program).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${NB_BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
targets=()
for t in ${NB_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" "${targets[@]}"

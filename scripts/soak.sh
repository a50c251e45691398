#!/usr/bin/env bash
# The long soak run of the whole bridge on loopback (see tests/soak/soak.py):
#   scripts/soak.sh [--minutes 30] [--cameras 8] [--seed N] [--kills N] [--sample SEC] [--out DIR] [--no-live]
# Eight test cameras that drop and return every 30-90 s, a fifth of the cloud
# requests faulted, live viewers, repeated saves, kill -9 and restarts; then
# the checks and the resource curves (samples.csv in the run's folder, kept
# with --out or on failure). Builds what it needs into build/ (or $NB_BUILD_DIR) first.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${NB_BUILD_DIR:-build}"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja ${NB_SHARED_DIR:+-DNB_SHARED_DIR="$NB_SHARED_DIR"} >/dev/null
fi
cmake --build "$dir" --target nadrel-bridge cloudsim soak_prep >/dev/null
shared="${NB_SHARED_DIR:-$(sed -n 's/^NB_SHARED_DIR:PATH=//p' "$dir/CMakeCache.txt")}"
args=(--minutes 30 --cameras 8)
exec /usr/bin/python3 tests/soak/soak.py "${args[@]}" --build "$dir" --shared "$shared" "$@"

#!/usr/bin/env bash
# The short soak run (about 3.5 minutes, 4 cameras, one kill -9); the long one
# is scripts/soak.sh. Fails on any failed check. NB_SKIP_SOAK=1 skips it.
# Live viewers take part when the LiveKit server is installed, as in the long run.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "${NB_SKIP_SOAK:-0}" = "1" ] && { echo "soak: skipped"; exit 0; }
dir="${NB_BUILD_DIR:-build}"
cmake --build "$dir" --target nadrel-bridge cloudsim soak_prep >/dev/null
shared="${NB_SHARED_DIR:-$(sed -n 's/^NB_SHARED_DIR:PATH=//p' "$dir/CMakeCache.txt")}"
exec /usr/bin/python3 tests/soak/soak.py --minutes 3.5 --cameras 4 --kills 1 --sample 2 --build "$dir" --shared "$shared" \
  ${NB_SOAK_OUT:+--out "$NB_SOAK_OUT"}

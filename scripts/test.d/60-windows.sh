#!/usr/bin/env bash
# The Windows build and its tests under Wine: scripts/build-windows.sh
# (build-win/, the mingw-w64 cross build), scripts/wine-test.sh (the Windows
# test programs in a fresh Wine prefix, and what the program says when
# detection cannot start), then the demo end to end from the release zip
# (scripts/demo.sh --check --windows: the zip made by scripts/release.sh
# --windows from this build, unpacked into a fresh Wine prefix and run from
# there: the read-me's installation check, paired to the simulator, a camera
# added, a person event with its snapshot and clip, the live viewer's
# frames). Fails when any of them fails.
#   NB_SKIP_WINDOWS=1   skips this suite
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "${NB_SKIP_WINDOWS:-0}" = "1" ] && { echo "windows: skipped"; exit 0; }
start=$SECONDS
bash scripts/build-windows.sh
echo "windows: built in $((SECONDS - start))s"
bash scripts/wine-test.sh
bash scripts/demo.sh --check --no-browser --windows

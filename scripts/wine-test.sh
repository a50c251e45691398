#!/usr/bin/env bash
# Runs the Windows test programs of build-win/ (or $NB_WIN_BUILD_DIR; made by
# scripts/build-windows.sh) under Wine, through ctest (label "windows"), and
# fails when one fails. Each run has a fresh Wine prefix in a temporary
# folder, removed afterwards with its wineserver; no display is used and
# Wine's own messages are off. Extra arguments go to ctest (e.g. -R core).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${NB_WIN_BUILD_DIR:-build-win}"
[ -f "$dir/CTestTestfile.cmake" ] || { echo "wine-test: $dir is not built; run bash scripts/build-windows.sh" >&2; exit 1; }
export PATH="/usr/lib/wine:$PATH"
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/nb-wine.XXXXXX")"
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko install prompts, no window: console programs only.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT
start=$SECONDS
wine64 wineboot --init >/dev/null 2>&1
wineserver -w
# Test stand-ins for DLLs of Windows 10 that Wine 8 lacks (tests/wine/),
# built into $dir/wine/.
cp "$dir"/wine/*.dll "$WINEPREFIX/drive_c/windows/system32/"
echo "wine-test: fresh prefix $WINEPREFIX ready in $((SECONDS - start))s"
ctest --test-dir "$dir" -L windows --output-on-failure -j "${NB_WINE_JOBS:-$(nproc)}" "$@"

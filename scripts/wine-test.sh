#!/usr/bin/env bash
# Runs the Windows test programs of build-win/ (or $NB_WIN_BUILD_DIR; made by
# scripts/build-windows.sh) under Wine, through ctest (label "windows"), and
# fails when one fails. Each run has a fresh Wine prefix in a temporary
# folder, removed afterwards with its wineserver; no display is used and
# Wine's own messages are off. Then, in the same prefix, what the program
# says when detection cannot start (tests/tools/detection_off_wine.py: the
# Visual C++ runtime switched off, onnxruntime.dll missing). Extra arguments
# go to ctest (e.g. -R core) and leave that check out.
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
rc=0
ctest --test-dir "$dir" -L windows --output-on-failure -j "${NB_WINE_JOBS:-$(nproc)}" "$@" || rc=$?
if [ $# -eq 0 ] && [ -f "$dir/nadrel-bridge.exe" ]; then
  python3 tests/tools/detection_off_wine.py "$dir/nadrel-bridge.exe" \
    "${NB_SHARED_DIR:-$PWD/../shared}/images/dog.jpg" || rc=1
fi
exit "$rc"

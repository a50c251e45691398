#!/usr/bin/env bash
# Builds the bridge for 64-bit Windows into build-win/ (or $NB_WIN_BUILD_DIR)
# with the mingw-w64 cross compiler: build-win/nadrel-bridge.exe with
# onnxruntime.dll, livekit_ffi.dll, ffmpeg.exe and models/ beside it, and the
# Windows test programs (scripts/wine-test.sh runs them under Wine). Sets up
# what it needs first (scripts/setup.d/85-windows.sh: the compiler, Wine and
# the libraries, built once into the cache; 86-windows-runtime.sh: the
# runtime pieces): quick when they are there. Extra arguments go to cmake's
# configure step; NB_BUILD_TARGETS (space-separated) builds only those.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.d/85-windows.sh
bash scripts/setup.d/86-windows-runtime.sh
dir="${NB_WIN_BUILD_DIR:-build-win}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
targets=()
for t in ${NB_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" "${targets[@]}"
exe="$dir/nadrel-bridge.exe"
if [ -f "$exe" ]; then
  # Only Windows' own DLLs may be named by the program: the runtime pieces
  # are loaded by full path from beside it, at run time.
  extra="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
    grep -vxE 'kernel32\.dll|user32\.dll|advapi32\.dll|shell32\.dll|ole32\.dll|oleaut32\.dll|ws2_32\.dll|iphlpapi\.dll|bcrypt\.dll|crypt32\.dll|secur32\.dll|userenv\.dll|msvcrt\.dll|ntdll\.dll|gdi32\.dll|normaliz\.dll|wldap32\.dll|api-ms-win-[a-z0-9-]+\.dll' || true)"
  if [ -n "$extra" ]; then
    echo "build-windows: $exe needs DLLs a Windows 10 installation lacks: $extra" >&2
    exit 1
  fi
  echo "build-windows: $exe ($(du -h "$exe" | cut -f1)), DLLs: $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"
fi

#!/usr/bin/env bash
# Checks that this machine has every outside piece that building, running and
# testing the bridge use, and names each missing one in one line with the
# Debian package or the set-up step that brings it. Exit status 1 when
# anything is missing.
#   check.sh          what building, running and testing use (scripts/setup.sh runs it last)
#   check.sh --run    only what building and running the bridge use (scripts/setup.sh --run)
#   check.sh --tests  all, and the shared test material (../shared beside the
#                     repository, or $NB_SHARED_DIR) (scripts/test.sh)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
mode="${1:---all}"
case "$mode" in --all|--run|--tests) ;; *) echo "check: unknown option $mode" >&2; exit 2 ;; esac
missing=0
lack() {  # lack WHAT REMEDY
  echo "check: missing $1 ($2)" >&2
  missing=$((missing + 1))
}

# Programs, each with its Debian package.
programs=(cmake:cmake ninja:ninja-build g++:g++ pkg-config:pkg-config protoc:protobuf-compiler ffmpeg:ffmpeg)
[ "$mode" = --run ] || programs+=(ccache:ccache openssl:openssl curl:curl ip:iproute2 unzip:unzip
  chromium:chromium wrk:wrk npm:npm go:golang-go clang++-19:clang-19 /usr/bin/python3:python3)
for pair in "${programs[@]}"; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || lack "the program ${pair%%:*}" "Debian package ${pair#*:}"
done

# Libraries the build links that no program stands for.
if command -v pkg-config >/dev/null 2>&1; then
  pkg-config --exists openh264 || lack "the library openh264 (live view's encoder)" "Debian package libopenh264-dev"
fi

# What the bridge, the tests and the benchmarks ask of ffmpeg.
if command -v ffmpeg >/dev/null 2>&1; then
  have() { grep -qE "^ *[A-Z.]+ +$2 " <<<"$(ffmpeg -hide_banner "-$1" 2>/dev/null)"; }
  for want in encoders:libx264 decoders:h264 decoders:hevc demuxers:rtsp demuxers:concat muxers:mp4 muxers:h264 muxers:rawvideo \
    filters:scale filters:fps filters:testsrc filters:select filters:noise filters:crop; do
    have "${want%%:*}" "${want#*:}" || lack "ffmpeg's ${want#*:} (${want%%:*})" "Debian's ffmpeg package has it"
  done
fi

# Runtime libraries copied beside the program, and the shipped model.
if [ "$(uname -m)" = x86_64 ]; then
  [ -f "$NB_RUNTIME/libonnxruntime.so" ] ||
    lack "libonnxruntime.so in .deps/runtime" "scripts/setup.d/30-onnxruntime.sh fetches it"
  [ -f "$NB_RUNTIME/liblivekit_ffi.so" ] ||
    lack "liblivekit_ffi.so in .deps/runtime" "scripts/setup.d/35-room-client.sh fetches it"
fi
[ -f "$NB_ROOT/models/yolox_nano.onnx" ] ||
  lack "the shipped model models/yolox_nano.onnx" "it is part of the repository: restore it with git checkout"

if [ "$mode" = --run ]; then
  [ "$missing" -eq 0 ] || { echo "check: $missing piece(s) missing; run bash scripts/setup.sh --run" >&2; exit 1; }
  echo "check: every piece to build and run the bridge is in place"
  exit 0
fi

# GStreamer elements of the RTSP test camera (it names each missing one).
if [ -x /usr/bin/python3 ]; then
  /usr/bin/python3 "$NB_ROOT/tests/support/rtsp_camera.py" --check 2>&1 | sed 's/^rtsp camera: /check: RTSP test camera: /' >&2
  [ "${PIPESTATUS[0]}" -eq 0 ] || missing=$((missing + 1))
fi

# Test peers installed by scripts/setup.d/.
if [ -x "$NB_DEPS/venv/bin/python" ]; then
  for mod in wsdiscovery livekit.rtc livekit.api numpy; do
    "$NB_DEPS/venv/bin/python" -c "import $mod" 2>/dev/null ||
      lack "the Python module $mod in .deps/venv" "scripts/setup.d/10-venv.sh installs it"
  done
else
  lack "the test venv .deps/venv" "scripts/setup.d/10-venv.sh makes it"
fi
[ "$("$NB_DEPS/bin/node" -e 'console.log(process.versions.node.split(".")[0] >= 20)' 2>/dev/null)" = true ] ||
  lack "Node.js 20 or newer at .deps/bin/node" "scripts/setup.d/50-browser.sh places it"
[ -f "$NB_DEPS/node/node_modules/playwright-core/package.json" ] ||
  lack "playwright-core in .deps/node" "scripts/setup.d/50-browser.sh installs it"
[ "$(uname -m)" != x86_64 ] || [ -f "$NB_DEPS/ffmpeg-builds/.complete" ] ||
  lack "the ffmpeg 4.2.2 and 7.0.2 builds of the probe's tests in .deps/ffmpeg-builds" "scripts/setup.d/25-ffmpeg-builds.sh fetches them"
"$NB_DEPS/bin/server" --version >/dev/null 2>&1 ||
  lack "the LiveKit server .deps/bin/server" "scripts/setup.d/60-livekit.sh builds it"

# The Windows build and its tests under Wine (scripts/setup.d/85-windows.sh,
# 86-windows-runtime.sh).
if [ "${NB_SKIP_WINDOWS:-0}" != 1 ] && [ "$(uname -m)" = x86_64 ]; then
  command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
    lack "the program x86_64-w64-mingw32-g++-posix" "Debian package g++-mingw-w64-x86-64-posix"
  [ -x /usr/lib/wine/wine64 ] || lack "Wine's /usr/lib/wine/wine64" "Debian package wine64"
  [ -f "$NB_DEPS/win64/.complete" ] ||
    lack "the Windows libraries in .deps/win64" "scripts/setup.d/85-windows.sh builds them"
  [ -f "$NB_DEPS/win64-runtime/.complete" ] ||
    lack "the Windows runtime pieces in .deps/win64-runtime" "scripts/setup.d/86-windows-runtime.sh fetches them"
fi

if [ "$mode" = --tests ]; then
  shared="${NB_SHARED_DIR:-$NB_ROOT/../shared}"
  for f in models/yolox_nano.onnx images/dog.jpg images/coco_000000000139.jpg; do
    [ -f "$shared/$f" ] ||
      lack "the shared test material $shared/$f" "put the shared folder beside the repository or set NB_SHARED_DIR"
  done
fi

if [ "$missing" -gt 0 ]; then
  echo "check: $missing piece(s) missing; run bash scripts/setup.sh" >&2
  exit 1
fi
echo "check: every piece is in place"

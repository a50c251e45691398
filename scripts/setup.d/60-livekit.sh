#!/usr/bin/env bash
# Live view: the LiveKit room client library, a LiveKit server for tests and
# the LiveKit Python SDK (a real subscriber for tests).
#
#  - liblivekit_ffi.so comes out of the pinned `livekit` wheel from PyPI
#    (checked against the sha256 below) into .deps/runtime/, which the build
#    copies beside the program. Its request protocol (library 0.13.2) has
#    the pre-encoded video source (VIDEO_SOURCE_ENCODED,
#    CaptureEncodedVideoFrameRequest, the pass-through encoder backend
#    ENCODER_BACKEND_PRE_ENCODED and the key-frame feedback); the FFI of the
#    rust-sdks main branch does not have it yet. proto/*.proto mirror the
#    fields we use.
#  - livekit-server is built from the Go module proxy at a pinned version
#    into .deps/bin/server (tests run it in --dev mode on loopback).
#  - livekit (the Python SDK, same version) and livekit-api go into .deps/venv.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

LK_WHEEL_VERSION="1.2.1"
LK_WHEEL_FILE="livekit-${LK_WHEEL_VERSION}-py3-none-manylinux_2_28_x86_64.whl"
LK_WHEEL_SHA256="c9a0269cc23a889e20f716405a59fbae375a0248ea3d2d043da103cfb0b71711"
LK_API_VERSION="1.2.2"
LK_SERVER_VERSION="v1.13.5"

need_apt unzip

# 1. The room client library.
wheel_dir="$NB_DEPS/livekit-wheel"
stamp="$NB_RUNTIME/.liblivekit_ffi-${LK_WHEEL_VERSION}"
if [ ! -f "$stamp" ] || [ ! -f "$NB_RUNTIME/liblivekit_ffi.so" ]; then
  mkdir -p "$wheel_dir"
  if [ ! -f "$wheel_dir/$LK_WHEEL_FILE" ]; then
    python3 -m pip download -q --no-deps --only-binary=:all: --platform manylinux_2_28_x86_64 \
      --python-version 3.11 "livekit==${LK_WHEEL_VERSION}" -d "$wheel_dir"
  fi
  echo "${LK_WHEEL_SHA256}  $wheel_dir/$LK_WHEEL_FILE" | sha256sum -c --quiet - || {
    echo "setup: $LK_WHEEL_FILE does not match its recorded sha256; removing it" >&2
    rm -f "$wheel_dir/$LK_WHEEL_FILE"
    exit 1
  }
  tmp="$(mktemp -d)"
  unzip -q -o "$wheel_dir/$LK_WHEEL_FILE" 'livekit/rtc/resources/liblivekit_ffi.so' -d "$tmp"
  install -m 0755 "$tmp/livekit/rtc/resources/liblivekit_ffi.so" "$NB_RUNTIME/liblivekit_ffi.so.tmp"
  mv -f "$NB_RUNTIME/liblivekit_ffi.so.tmp" "$NB_RUNTIME/liblivekit_ffi.so"
  rm -rf "$tmp"
  rm -f "$NB_RUNTIME"/.liblivekit_ffi-*
  touch "$stamp"
fi

# 2. The LiveKit server for tests (v1.13.6 and later carry replace directives
#    to modules that the proxy does not serve, so the pin stays at v1.13.5).
server="$NB_DEPS/bin/server"
server_stamp="$NB_DEPS/bin/.livekit-server-${LK_SERVER_VERSION}"
if [ ! -x "$server" ] || [ ! -f "$server_stamp" ]; then
  command -v go >/dev/null || need_apt golang-go
  mkdir -p "$NB_DEPS/bin"
  echo "setup: building livekit-server ${LK_SERVER_VERSION} (a few minutes the first time)"
  GOBIN="$NB_DEPS/bin" go install "github.com/livekit/livekit-server/cmd/server@${LK_SERVER_VERSION}"
  rm -f "$NB_DEPS"/bin/.livekit-server-*
  touch "$server_stamp"
fi

# 3. The Python SDK for the test subscriber.
bash "$NB_ROOT/scripts/setup.d/10-venv.sh"
py="$NB_DEPS/venv/bin/python"
if ! "$py" -c "import importlib.metadata as m, sys; sys.exit(0 if m.version('livekit')=='${LK_WHEEL_VERSION}' and m.version('livekit-api')=='${LK_API_VERSION}' else 1)" 2>/dev/null; then
  "$NB_DEPS/venv/bin/pip" install -q "livekit==${LK_WHEEL_VERSION}" "livekit-api==${LK_API_VERSION}" numpy
fi

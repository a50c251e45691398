#!/usr/bin/env bash
# Live view: liblivekit_ffi.so, the LiveKit room client library, out of the
# pinned `livekit` wheel from PyPI (kept in the cache, checked against the
# sha256 below) into .deps/runtime/, which the build copies beside the
# program. Its request protocol (library 0.13.2) has the pre-encoded video
# source (VIDEO_SOURCE_ENCODED, CaptureEncodedVideoFrameRequest, the
# pass-through encoder backend ENCODER_BACKEND_PRE_ENCODED and the key-frame
# feedback); the FFI of the rust-sdks main branch does not have it yet.
# proto/*.proto mirror the fields we use. The test venv has the same version
# of the Python SDK (scripts/requirements-test.txt).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

LK_WHEEL_VERSION="1.2.1"
LK_WHEEL_FILE="livekit-${LK_WHEEL_VERSION}-py3-none-manylinux_2_28_x86_64.whl"
LK_WHEEL_SHA256="c9a0269cc23a889e20f716405a59fbae375a0248ea3d2d043da103cfb0b71711"

if [ "$(uname -m)" != "x86_64" ]; then
  echo "setup: the room client library is only set up for x86_64 here; live view stays off" >&2
  exit 0
fi
need_apt unzip

wheel_dir="$NB_CACHE/livekit-wheel"
stamp="$NB_RUNTIME/.liblivekit_ffi-${LK_WHEEL_VERSION}"
if [ ! -f "$stamp" ] || [ ! -f "$NB_RUNTIME/liblivekit_ffi.so" ]; then
  mkdir -p "$wheel_dir"
  if [ ! -f "$wheel_dir/$LK_WHEEL_FILE" ]; then
    pip_download --no-deps --only-binary=:all: --platform manylinux_2_28_x86_64 \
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


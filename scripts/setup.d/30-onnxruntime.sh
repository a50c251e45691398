#!/usr/bin/env bash
# ONNX Runtime for the detector: libonnxruntime.so out of the onnxruntime-node
# npm package (which ships the CPU runtime for linux/x64 inside its tarball).
# The tarball is fetched with `npm pack` (no install scripts run) and both the
# tarball and the library are checked against the checksums below; the
# library is kept in the cache and copied into .deps/runtime/, which the build
# copies beside the program.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

ORT_NPM_VERSION="1.22.0"
ORT_TGZ_SHA256="8007ce525b5b185b77d2b4103d3ec147ecef6d861eb14726d0bdda5e2947dbd7"
ORT_LIB_SHA256="08cf3bf4218f0e816c2a534e960d85221274cb319569bdf1136b29da7065b015"
ORT_LIB_IN_TGZ="package/bin/napi-v6/linux/x64/libonnxruntime.so.1"

dest="$NB_RUNTIME/libonnxruntime.so"
cached="$NB_CACHE/onnxruntime-$ORT_NPM_VERSION/libonnxruntime.so"

if [ -f "$dest" ] && [ "$(sha "$dest")" = "$ORT_LIB_SHA256" ]; then
  exit 0
fi
if [ -f "$cached" ] && [ "$(sha "$cached")" = "$ORT_LIB_SHA256" ]; then
  install -m 0755 "$cached" "$dest.tmp"
  mv -f "$dest.tmp" "$dest"
  exit 0
fi

if [ "$(uname -m)" != "x86_64" ]; then
  echo "setup: ONNX Runtime is only set up for x86_64 here; detection stays off" >&2
  exit 0
fi

command -v npm >/dev/null || need_apt npm

work="$NB_DEPS/onnxruntime-npm"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
echo "setup: fetching onnxruntime-node@$ORT_NPM_VERSION (npm pack)"
(cd "$work" && npm pack --silent "onnxruntime-node@$ORT_NPM_VERSION" >/dev/null)
tgz="$work/onnxruntime-node-$ORT_NPM_VERSION.tgz"
if [ "$(sha "$tgz")" != "$ORT_TGZ_SHA256" ]; then
  echo "setup: onnxruntime-node-$ORT_NPM_VERSION.tgz has an unexpected sha256; not using it" >&2
  exit 1
fi
tar -xzf "$tgz" -C "$work" "$ORT_LIB_IN_TGZ"
lib="$work/$ORT_LIB_IN_TGZ"
if [ "$(sha "$lib")" != "$ORT_LIB_SHA256" ]; then
  echo "setup: libonnxruntime.so has an unexpected sha256; not using it" >&2
  exit 1
fi
mkdir -p "$(dirname "$cached")"
install -m 0755 "$lib" "$cached.tmp"
mv -f "$cached.tmp" "$cached"
install -m 0755 "$lib" "$dest.tmp"
mv -f "$dest.tmp" "$dest"
echo "setup: ONNX Runtime $ORT_NPM_VERSION placed in $dest"

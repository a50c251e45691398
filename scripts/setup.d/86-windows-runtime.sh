#!/usr/bin/env bash
# What the Windows program loads or starts beside itself, for Windows x64,
# each out of a pinned registry package (checked against the sha256s below,
# kept in the cache) into .deps/win64-runtime/, which scripts/build-windows.sh
# copies beside nadrel-bridge.exe and the release puts in its folder:
#   onnxruntime.dll   the onnxruntime-node npm package, the version the Linux
#                     build uses (30-onnxruntime.sh); MIT
#   livekit_ffi.dll   the livekit wheel for win_amd64, the version of
#                     35-room-client.sh; Apache-2.0 (its LICENSE.md lists the
#                     licences of what it carries, WebRTC's among them)
#   ffmpeg.exe        the imageio-ffmpeg wheel for win_amd64 (ffmpeg 9.0.2, a
#                     GPL-3.0 build; the wrapper package itself is BSD-2-Clause)
# The licence texts the packages carry land in .deps/win64-runtime/licenses/
# (the npm package has none: its package.json says MIT). The same ffmpeg
# build for Linux, which the Linux release archive carries (scripts/release.sh;
# the ordinary build and the tests use the system's ffmpeg), comes from the
# wheel for manylinux x86_64 into .deps/linux-ffmpeg/.
#   NB_SKIP_WINDOWS=1   leaves the Windows pieces out
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
[ "${NB_SKIP_WINDOWS:-0}" = 1 ] && exit 0
[ "$(uname -m)" = x86_64 ] || exit 0

ORT_NPM_VERSION="1.22.0"
ORT_TGZ_SHA256="8007ce525b5b185b77d2b4103d3ec147ecef6d861eb14726d0bdda5e2947dbd7"
ORT_DLL_SHA256="ba2a8a791133d97d6a80da393815565709dd6936f457bc00d8ce4c707873e3a6"
LK_WHEEL="livekit-1.2.1-py3-none-win_amd64.whl"
LK_WHEEL_SHA256="a7892d9b7bd2f683c8789026519e84d6931b67dd19507450343e147dff789c2f"
LK_DLL_SHA256="f3456b002f2157b9cbacad5296433d71b2ba1228c1bc26c5a89c8e559e05c103"
FF_WHEEL="imageio_ffmpeg-0.8.2-py3-none-win_amd64.whl"
FF_WHEEL_SHA256="c5d528e1daa9c17c71d7a600c31e1a0983ca739a20dd014159b2b7431b0b1ea7"
FF_EXE_IN_WHEEL="imageio_ffmpeg/binaries/ffmpeg-win-x86_64-v9.0.2.exe"
FF_EXE_SHA256="3256173f3f8bffd7df12227c68adf68025edb1832273a9530688a7bb1ed8edec"
FF_LINUX_WHEEL="imageio_ffmpeg-0.8.2-py3-none-manylinux_2_28_x86_64.whl"
FF_LINUX_WHEEL_SHA256="4749aa8d7c46c0c194373e97d0dba0b8cee66cd1c4fcea84a91ac37d46f79dc1"
FF_LINUX_IN_WHEEL="imageio_ffmpeg/binaries/ffmpeg-linux-x86_64-v9.0.2"
FF_LINUX_SHA256="0d709a0bed1a43f24cd2c420878c63afea4580671b6949ad19ed124572f3bc3d"

need_apt unzip
key="$(printf '%s\n' "$ORT_DLL_SHA256" "$LK_DLL_SHA256" "$FF_EXE_SHA256" | sha256sum | cut -c1-12)"
cached="$NB_CACHE/win64-runtime-$key"
linux_ffmpeg="$NB_CACHE/linux-ffmpeg-${FF_LINUX_SHA256:0:12}"
if [ -f "$cached/.complete" ] && [ -f "$linux_ffmpeg/.complete" ]; then
  link_deps win64-runtime "$cached"
  link_deps linux-ffmpeg "$linux_ffmpeg"
  exit 0
fi

dl="$NB_CACHE/win64-downloads"
mkdir -p "$dl"
# have FILE SHA256: the file is there with that checksum.
have() { [ -f "$1" ] && [ "$(sha "$1")" = "$2" ]; }
# checked FILE SHA256: stops set-up when the file does not match.
checked() {
  have "$1" "$2" || { echo "setup: $(basename "$1") does not match its pinned sha256; removing it" >&2; rm -f "$1"; exit 1; }
}

tgz="$dl/onnxruntime-node-$ORT_NPM_VERSION.tgz"
if ! have "$tgz" "$ORT_TGZ_SHA256"; then
  command -v npm >/dev/null || need_apt npm
  echo "setup: fetching onnxruntime-node@$ORT_NPM_VERSION for its Windows library (npm pack)"
  (cd "$dl" && npm pack --silent "onnxruntime-node@$ORT_NPM_VERSION" >/dev/null)
fi
checked "$tgz" "$ORT_TGZ_SHA256"
for wheel in "livekit==1.2.1:win_amd64:$LK_WHEEL:$LK_WHEEL_SHA256" \
  "imageio-ffmpeg==0.8.2:win_amd64:$FF_WHEEL:$FF_WHEEL_SHA256" \
  "imageio-ffmpeg==0.8.2:manylinux_2_28_x86_64:$FF_LINUX_WHEEL:$FF_LINUX_WHEEL_SHA256"; do
  IFS=: read -r requirement platform file want <<<"$wheel"
  if ! have "$dl/$file" "$want"; then
    pip_download --no-deps --only-binary=:all: --platform "$platform" --python-version 3.11 "$requirement" -d "$dl"
  fi
  checked "$dl/$file" "$want"
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
out="$tmp/out"
mkdir -p "$out/licenses"
tar -xzf "$tgz" -C "$tmp" package/bin/napi-v6/win32/x64/onnxruntime.dll
install -m 0755 "$tmp/package/bin/napi-v6/win32/x64/onnxruntime.dll" "$out/onnxruntime.dll"
unzip -q -o "$dl/$LK_WHEEL" 'livekit/rtc/resources/livekit_ffi.dll' 'livekit/rtc/resources/LICENSE.md' -d "$tmp"
install -m 0755 "$tmp/livekit/rtc/resources/livekit_ffi.dll" "$out/livekit_ffi.dll"
install -m 0644 "$tmp/livekit/rtc/resources/LICENSE.md" "$out/licenses/livekit_ffi.md"
unzip -q -o "$dl/$FF_WHEEL" "$FF_EXE_IN_WHEEL" 'imageio_ffmpeg-0.8.2.dist-info/licenses/LICENSE' -d "$tmp"
install -m 0755 "$tmp/$FF_EXE_IN_WHEEL" "$out/ffmpeg.exe"
install -m 0644 "$tmp/imageio_ffmpeg-0.8.2.dist-info/licenses/LICENSE" "$out/licenses/imageio-ffmpeg.txt"
checked "$out/onnxruntime.dll" "$ORT_DLL_SHA256"
checked "$out/livekit_ffi.dll" "$LK_DLL_SHA256"
checked "$out/ffmpeg.exe" "$FF_EXE_SHA256"

mkdir -p "$tmp/linux"
unzip -q -o "$dl/$FF_LINUX_WHEEL" "$FF_LINUX_IN_WHEEL" -d "$tmp"
install -m 0755 "$tmp/$FF_LINUX_IN_WHEEL" "$tmp/linux/ffmpeg"
checked "$tmp/linux/ffmpeg" "$FF_LINUX_SHA256"

rm -rf "$cached" "$linux_ffmpeg"
mv "$out" "$cached"
mv "$tmp/linux" "$linux_ffmpeg"
touch "$cached/.complete" "$linux_ffmpeg/.complete"
link_deps win64-runtime "$cached"
link_deps linux-ffmpeg "$linux_ffmpeg"
echo "setup: Windows runtime pieces (onnxruntime.dll, livekit_ffi.dll, ffmpeg.exe) placed in $cached, the Linux release's ffmpeg in $linux_ffmpeg"

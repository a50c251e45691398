#!/usr/bin/env bash
# Other ffmpeg releases than the system's, for the probe's tests against the
# RTSP test camera (ProbeFFmpegBuilds.*): the bridge runs whatever ffmpeg it
# finds beside itself or on the PATH, and its RTSP input options differ
# between releases. Each is the static Linux x86_64 build that a pinned
# imageio-ffmpeg wheel carries (checked against the sha256s below, kept in the
# cache), placed as .deps/ffmpeg-builds/<release>/ffmpeg:
#   4.2.2   imageio-ffmpeg 0.4.9 (a 4.x: "-timeout" there makes an RTSP input
#           listen, the socket time-out is "-stimeout")
#   7.0.2   imageio-ffmpeg 0.6.0
# Both are GPL-3.0 builds; the wrapper package itself is BSD-2-Clause. They are
# test material only: the program and the release never use them.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
[ "$(uname -m)" = x86_64 ] || exit 0

# Per release: the requirement, the wheel's platform and file name and sha256,
# the binary's place in the wheel and its sha256.
builds=(
  "4.2.2 imageio-ffmpeg==0.4.9 manylinux2010_x86_64
   imageio_ffmpeg-0.4.9-py3-none-manylinux2010_x86_64.whl
   2996c64af3e5489227096580269317719ea1a8121d207f2e28d6c24ebc4a253e
   imageio_ffmpeg/binaries/ffmpeg-linux64-v4.2.2
   700073daef5c23bbcb18c2eae60553a454a5221ec19b4a88c8c367a664671a7c"
  "7.0.2 imageio-ffmpeg==0.6.0 manylinux2014_x86_64
   imageio_ffmpeg-0.6.0-py3-none-manylinux2014_x86_64.whl
   c7e46fcec401dd990405049d2e2f475e2b397779df2519b544b8aab515195282
   imageio_ffmpeg/binaries/ffmpeg-linux-x86_64-v7.0.2
   e7e7fb30477f717e6f55f9180a70386c62677ef8a4d4d1a5d948f4098aa3eb99"
)

key="$(printf '%s\n' "${builds[@]}" | sha256sum | cut -c1-12)"
cached="$NB_CACHE/ffmpeg-builds-$key"
if [ -f "$cached/.complete" ]; then
  link_deps ffmpeg-builds "$cached"
  exit 0
fi

need_apt unzip
dl="$NB_CACHE/ffmpeg-builds-downloads"
mkdir -p "$dl"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/out"
for build in "${builds[@]}"; do
  read -r -d '' release requirement platform wheel wheel_sha binary binary_sha <<<"$build" || true
  if [ ! -f "$dl/$wheel" ] || [ "$(sha "$dl/$wheel")" != "$wheel_sha" ]; then
    echo "setup: fetching $requirement for its ffmpeg $release"
    pip_download --no-deps --only-binary=:all: --platform "$platform" --python-version 3.11 "$requirement" -d "$dl"
  fi
  if [ "$(sha "$dl/$wheel")" != "$wheel_sha" ]; then
    echo "setup: $wheel does not match its pinned sha256; removing it" >&2
    rm -f "$dl/$wheel"
    exit 1
  fi
  unzip -q -o "$dl/$wheel" "$binary" -d "$tmp/x"
  mkdir -p "$tmp/out/$release"
  install -m 0755 "$tmp/x/$binary" "$tmp/out/$release/ffmpeg"
  [ "$(sha "$tmp/out/$release/ffmpeg")" = "$binary_sha" ] ||
    { echo "setup: ffmpeg $release in $wheel does not match its pinned sha256" >&2; exit 1; }
done
rm -rf "$cached"
mv "$tmp/out" "$cached"
touch "$cached/.complete"
link_deps ffmpeg-builds "$cached"
echo "setup: ffmpeg builds for the probe's tests placed in $cached"

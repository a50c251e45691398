#!/usr/bin/env bash
# Makes the release archives in dist/, each one folder a shop unpacks and
# starts, nothing to install:
#   dist/nadrel-bridge-<version>-windows-x64.zip     (scripts/build-windows.sh)
#   dist/nadrel-bridge-<version>-linux-x64.tar.gz    (scripts/build.sh)
# Both hold the program, the ONNX Runtime and room client libraries, ffmpeg,
# models/ with the shipped model, README-fa-en.txt (how to start it, in
# Persian and English, and the licences) and licenses/ with the licence
# texts of everything the folder carries or the program links.
#   release.sh [--windows | --linux]   (default: both)
# The Windows program comes from build-win/ ($NB_WIN_BUILD_DIR), brought up
# to date first, so a current build is reused as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
which="${1:-both}"
case "$which" in --windows|--linux|both) ;; *) echo "release: unknown option $which" >&2; exit 2 ;; esac
version="$(sed -n 's/^project(NadrelBridge VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }
mkdir -p dist

# licences DEST PAIRS...: copies each "name=file" licence text into DEST/licenses/.
licences() {
  local dest="$1" pair; shift
  mkdir -p "$dest/licenses"
  for pair in "$@"; do
    [ -f "${pair#*=}" ] || { echo "release: licence text ${pair#*=} is missing" >&2; exit 1; }
    cp "${pair#*=}" "$dest/licenses/${pair%%=*}"
  done
}

# readme DEST PLATFORM START_FA START_EN DATA_FA DATA_EN TEST_CMD LICENSES
readme() {
  local dest="$1" files
  files="$(cd "$dest" && find . -path ./licenses -prune -o -type f -print | sed 's|^\./||' | sort |
    while read -r f; do printf '  %-26s %s\n' "$f" "$(du -h "$f" | cut -f1)"; done)"
  files="$files"$'\n'"  licenses/                  licence texts"
  VERSION="$version" PLATFORM="$2" START_FA="$3" START_EN="$4" DATA_FA="$5" DATA_EN="$6" TEST_CMD="$7" \
    LICENSES="$8" FILES="$files" python3 - scripts/release/README-fa-en.txt "$dest/README-fa-en.txt" "${9:-}" <<'PY'
import os, sys
text = open(sys.argv[1], encoding="utf-8").read()
for key in ("VERSION", "PLATFORM", "START_FA", "START_EN", "DATA_FA", "DATA_EN", "TEST_CMD", "LICENSES", "FILES"):
    text = text.replace("@" + key + "@", os.environ[key])
newline = "\r\n" if sys.argv[3] == "crlf" else "\n"
open(sys.argv[2], "w", encoding="utf-8", newline=newline).write(("\ufeff" if newline == "\r\n" else "") + text)
PY
}

common_licences=(
  "yolox-model.txt=models/LICENSE"
  "ffmpeg-GPL-3.txt=/usr/share/common-licenses/GPL-3"
)
# What the libraries the program links are under (the Windows program has
# them inside; the Linux one uses Debian's packages of the same versions).
linked_licences="  libcurl (curl licence), OpenSSL 3.0 (Apache-2.0), RE2 (BSD-3-Clause), pugixml (MIT),
  libjpeg-turbo (IJG, BSD-3-Clause, zlib), libpng (libpng licence), zlib (zlib licence),
  protobuf (BSD-3-Clause), fmt (MIT), nlohmann/json (MIT), cpp-httplib (MIT)"
carried_licences="  ONNX Runtime (onnxruntime.dll / libonnxruntime.so): MIT, Microsoft Corporation
  LiveKit room client (livekit_ffi): Apache-2.0; what it carries: licenses/livekit_ffi.md
  ffmpeg 9.0.2 (the build the imageio-ffmpeg 0.8.2 package carries; its
    configuration: ffmpeg -version): GPL-3.0, licenses/ffmpeg-GPL-3.txt; its
    source is FFmpeg's own (ffmpeg.org). The imageio-ffmpeg package: BSD-2-Clause
  YOLOX-Nano model (models/yolox_nano.onnx): Apache-2.0, Megvii"
ort_mit="$(mktemp)"
trap 'rm -f "$ort_mit"' EXIT
cat >"$ort_mit" <<'EOF'
ONNX Runtime is licensed under the MIT License.

MIT License

Copyright (c) Microsoft Corporation

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
EOF

windows() {
  NB_BUILD_TARGETS=nadrel-bridge bash scripts/build-windows.sh
  local name="nadrel-bridge-$version-windows-x64" dest
  dest="dist/$name"
  rm -rf "$dest" "dist/$name.zip"
  mkdir -p "$dest/models"
  x86_64-w64-mingw32-strip -o "$dest/nadrel-bridge.exe" "${NB_WIN_BUILD_DIR:-build-win}/nadrel-bridge.exe"
  cp .deps/win64-runtime/onnxruntime.dll .deps/win64-runtime/livekit_ffi.dll .deps/win64-runtime/ffmpeg.exe "$dest/"
  cp models/yolox_nano.onnx models/README.md "$dest/models/"
  cp models/LICENSE "$dest/models/LICENSE"
  local libs=()
  for f in .deps/win64/licenses/*.txt; do libs+=("$(basename "$f")=$f"); done
  # mingw-w64's runtime and winpthreads, linked in.
  libs+=("mingw-w64-runtime.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright")
  licences "$dest" "${common_licences[@]}" "${libs[@]}" "onnxruntime.txt=$ort_mit" \
    "livekit_ffi.md=.deps/win64-runtime/licenses/livekit_ffi.md" \
    "imageio-ffmpeg.txt=.deps/win64-runtime/licenses/imageio-ffmpeg.txt"
  readme "$dest" "Windows 10/11, 64-bit" \
    "  روی nadrel-bridge.exe دوبار کلیک کنید (یا در Command Prompt اجرا کنید).
  تشخیص به بسته‌ی Microsoft Visual C++ 2015-2022 Redistributable (x64) نیاز
  دارد. اگر پنجره‌ی برنامه گفت که این بسته نصب نیست، آن را از این نشانی
  نصب کنید و برنامه را دوباره باز کنید:
  https://aka.ms/vs/17/release/vc_redist.x64.exe" \
    "  Double-click nadrel-bridge.exe (or run it in a Command Prompt).
  Detection needs the Microsoft Visual C++ 2015-2022 Redistributable (x64).
  If the program's window says it is missing, install it from this address
  and start the program again:
  https://aka.ms/vs/17/release/vc_redist.x64.exe" \
    "%APPDATA%\\NadrelBridge\\config.json (رمزها با DPAPI ویندوز برای همین کاربر مهر شده‌اند)" \
    "%APPDATA%\\NadrelBridge\\config.json (secrets sealed with Windows DPAPI for this user)" \
    "nadrel-bridge.exe -test-image C:\\path\\to\\picture.jpg" \
    "$carried_licences"$'\n'"  Linked into nadrel-bridge.exe (with GCC's runtime, GPL with the runtime exception, and mingw-w64's):"$'\n'"$linked_licences
  onnxruntime.dll needs the Microsoft Visual C++ 2015-2022 Redistributable (x64), which most PCs have
  and whose licence does not let this folder carry it; without it the bridge runs with detection off
  and says so." crlf
  # zip's default level: within 0.5% of -9 in half the time.
  (cd dist && zip -qr "$name.zip" "$name")
  echo "release: dist/$name.zip ($(du -h "dist/$name.zip" | cut -f1); unpacked $(du -sh "$dest" | cut -f1))"
}

linux() {
  NB_BUILD_TARGETS=nadrel-bridge bash scripts/build.sh
  bash scripts/setup.d/86-windows-runtime.sh   # its ffmpeg, and the licence texts
  local name="nadrel-bridge-$version-linux-x64" dest
  dest="dist/$name"
  rm -rf "$dest" "dist/$name.tar.gz"
  mkdir -p "$dest/models"
  strip -o "$dest/nadrel-bridge" build/nadrel-bridge
  cp .deps/runtime/libonnxruntime.so .deps/runtime/liblivekit_ffi.so "$dest/"
  install -m 0755 .deps/linux-ffmpeg/ffmpeg "$dest/ffmpeg"
  cp models/yolox_nano.onnx models/README.md models/LICENSE "$dest/models/"
  licences "$dest" "${common_licences[@]}" "onnxruntime.txt=$ort_mit" \
    "livekit_ffi.md=.deps/win64-runtime/licenses/livekit_ffi.md" \
    "imageio-ffmpeg.txt=.deps/win64-runtime/licenses/imageio-ffmpeg.txt"
  readme "$dest" "Linux x86-64, Debian 12" \
    "  در ترمینال: ./nadrel-bridge
  (کتابخانه‌های لازم در دبیان ۱۲: sudo apt install libcurl4 libre2-9 libpugixml1v5 libfmt9 libprotobuf32 libturbojpeg0 libpng16-16 libssl3 libcpp-httplib0.11)" \
    "  In a terminal: ./nadrel-bridge
  (the libraries it needs, on Debian 12: sudo apt install libcurl4 libre2-9 libpugixml1v5 libfmt9
  libprotobuf32 libturbojpeg0 libpng16-16 libssl3 libcpp-httplib0.11)" \
    "~/.config/NadrelBridge/config.json (کلید مهر: ~/.local/share/NadrelBridge/seal.key)" \
    "~/.config/NadrelBridge/config.json (seal key: ~/.local/share/NadrelBridge/seal.key)" \
    "./nadrel-bridge -test-image /path/to/picture.jpg" \
    "$carried_licences"$'\n'"  Used by nadrel-bridge from the system (Debian's packages):"$'\n'"$linked_licences"
  tar -C dist -czf "dist/$name.tar.gz" "$name"
  echo "release: dist/$name.tar.gz ($(du -h "dist/$name.tar.gz" | cut -f1); unpacked $(du -sh "$dest" | cut -f1))"
}

case "$which" in
  --windows) windows ;;
  --linux) linux ;;
  both) windows; linux ;;
esac

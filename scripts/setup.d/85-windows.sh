#!/usr/bin/env bash
# The Windows build (scripts/build-windows.sh) and its tests under Wine
# (scripts/wine-test.sh): Debian's mingw-w64 cross compiler (posix threads),
# Wine, and the libraries the bridge links, built once for x86_64-w64-mingw32
# as static archives into a prefix in the cache, linked as .deps/win64.
#
# Each library is built from the upstream tarball that Debian's source
# package of the same version carries (the versions the Linux build gets
# from Debian's -dev packages), fetched by apt from the suite's deb-src
# index and checked against the sha256 below. The prefix's folder is named by
# a hash of this table and of the build steps, so a new pin or a changed step
# builds a new prefix and never meets an old one. libcurl speaks TLS through
# Schannel (Windows' own); OpenSSL's libcrypto is built for the hashes,
# random bytes and key reading the bridge's own code does.
#   NB_SKIP_WINDOWS=1   leaves the Windows pieces out
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
[ "${NB_SKIP_WINDOWS:-0}" = 1 ] && exit 0
[ "$(uname -m)" = x86_64 ] || { echo "setup: the Windows build is only set up on x86_64 hosts" >&2; exit 0; }

need_apt g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 nasm unicode-data perl cmake ninja-build pkg-config \
  protobuf-compiler xz-utils bzip2 zip unzip python3 patch
export PATH="/usr/lib/wine:$PATH"   # Debian's wine64 keeps its loader there

# source package | upstream tarball | its sha256
sources=(
  "zlib|zlib_1.2.13.dfsg.orig.tar.bz2|71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1"
  "libpng1.6|libpng1.6_1.6.39.orig.tar.gz|a00e9d2f2f664186e4202db9299397f851aea71b36a35e74910b8820e380d441"
  "libjpeg-turbo|libjpeg-turbo_2.1.5.orig.tar.gz|254f3642b04e309fee775123133c6464181addc150499561020312ec61c1bf7c"
  "pugixml|pugixml_1.13.orig.tar.gz|5c5ad5d7caeb791420408042a7d88c2c6180781bf218feca259fd9d840a888e1"
  "re2|re2_20220601+dfsg.orig.tar.xz|3bc61251da3b0b97be40a8a127818c517c62516e4eda11fc901d29496663df54"
  "fmtlib|fmtlib_9.1.0+ds1.orig.tar.gz|84ce1c2d0be3a9863935137969dcec6970125caac032f82474640bfc81463583"
  "nlohmann-json3|nlohmann-json3_3.11.2.orig.tar.gz|d69f9deb6a75e2580465c6c4c5111b89c4dc2fa94e3a85fcd2ffcd9a143d9273"
  "cpp-httplib|cpp-httplib_0.11.4+ds.orig.tar.xz|8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb"
  "protobuf|protobuf_3.21.12.orig.tar.gz|930c2c3b5ecc6c9c12615cf5ad93f1cd6e12d0aba862b572e076259970ac3a53"
  "googletest|googletest_1.12.1.orig.tar.gz|81964fe578e9bd7c94dfdb09c8e4d6e6759e19967e397dbea48d1c10e45d0df2"
  "openssl|openssl_3.0.22.orig.tar.gz|67ebca7e50d17383028045486653492195b83db95f8558709701bb47b5c1ef81"
  "curl|curl_7.88.1.orig.tar.gz|cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7"
  "openh264|openh264_2.3.1+dfsg.orig.tar.xz|87124d0eb5d86ea78c59bab916ecdc3d9dfa752ce6bf73a609bbb98db7d96383"
  "openh264|openh264_2.3.1+dfsg-3+deb12u2.debian.tar.xz|8d749166ec936dd757eed56a3157167bee5ab95511d5726cc2d87ffca2069bb0"
)
toolchain="$NB_ROOT/cmake/toolchains/mingw-w64.cmake"
# Named by the pins and the steps: this file and the toolchain file.
key="$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)"
prefix="$NB_CACHE/win64-deps-$key"

check_tools() {
  local t
  for t in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine64 protoc; do
    command -v "$t" >/dev/null || { echo "setup: $t is missing after the install" >&2; exit 1; }
  done
}
check_tools
if [ -f "$prefix/.complete" ]; then
  link_deps win64 "$prefix"
  exit 0
fi

srcdir="$NB_CACHE/win64-src"
mkdir -p "$srcdir"
aptdir="$NB_CACHE/win64-apt"

# The deb-src index of the suites this machine's apt already uses, kept in a
# private folder: the machine's own apt configuration is left as it is.
apt_opts=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
deb_src_index() {
  [ -n "$(find "$aptdir/.updated" -mmin -720 2>/dev/null)" ] && return 0
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache"
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' || true
    # deb822 .sources: one deb-src line per URI and suite.
    awk '/^URIs:/{u=$2} /^Suites:/{for(i=2;i<=NF;i++) s[i-1]=$i; n=NF-1}
         /^Components:/{c=$2} /^$/{for(i=1;i<=n;i++) if(u!="") print "deb-src " u " " s[i] " " c; u=""; n=0}
         END{for(i=1;i<=n;i++) if(u!="") print "deb-src " u " " s[i] " " c}' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null || true
  } | sed "s|^deb-src \(\[[^]]*\] \)\?|deb-src [signed-by=$key] |" | sort -u >"$aptdir/sources.list"
  apt-get "${apt_opts[@]}" update -qq
  touch "$aptdir/.updated"
}

# fetch PACKAGE FILE SHA256: the upstream tarball into $srcdir, checked.
fetch() {
  local pkg="$1" file="$2" want="$3" uri path base
  if [ -f "$srcdir/$file" ] && [ "$(sha "$srcdir/$file")" = "$want" ]; then return 0; fi
  deb_src_index
  uri="$(apt-get "${apt_opts[@]}" source --print-uris -qq "$pkg" | awk -v f="$file" '$2==f{print $1}' | tr -d "'" || true)"
  [ -n "$uri" ] || { echo "setup: Debian's source package $pkg no longer has $file; update the pin in $0" >&2; exit 1; }
  # A security update's tarball may live only in the main archive's pool.
  path="${uri#*/pool/}"; path="${path#updates/}"
  local candidates=("$uri")
  for base in $(awk '$1=="deb-src"{print $3}' "$aptdir/sources.list" | sort -u); do
    candidates+=("$base/pool/$path")
  done
  for uri in "${candidates[@]}"; do
    rm -f "$srcdir/$file.part"
    if /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "$uri" "$srcdir/$file.part" "SHA256:$want" >/dev/null 2>&1; then
      mv -f "$srcdir/$file.part" "$srcdir/$file"
      return 0
    fi
  done
  echo "setup: could not fetch $file (source package $pkg) with sha256 $want" >&2
  exit 1
}

for s in "${sources[@]}"; do
  IFS='|' read -r pkg file want <<<"$s"
  fetch "$pkg" "$file" "$want"
done

echo "setup: building the Windows libraries into $prefix (once; a few minutes)"
work="$NB_CACHE/win64-build-$key"
rm -rf "$work" "$prefix.tmp"
mkdir -p "$work" "$prefix.tmp"/{include,lib}
trap 'rm -rf "$work"' EXIT
export NB_WIN64_PREFIX="$prefix.tmp"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

unpack() {  # unpack FILE: into $work/<name>, prints that folder
  local file="$1" dir="$work/${1%%_*}"
  mkdir -p "$dir"
  tar -xf "$srcdir/$file" -C "$dir" --strip-components=1
  echo "$dir"
}
cmake_dir() {  # cmake_dir FOLDER [cmake options]: configure, build and install one unpacked library
  local dir="$1"; shift
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.tmp" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF "$@" >"$dir/_configure.log" 2>&1 || { tail -30 "$dir/_configure.log" >&2; exit 1; }
  cmake --build "$dir/_build" -j "$jobs" >"$dir/_build.log" 2>&1 || { tail -30 "$dir/_build.log" >&2; exit 1; }
  cmake --install "$dir/_build" >/dev/null
  echo "setup: built $(basename "$dir") for Windows"
}
cmake_lib() {  # cmake_lib FILE [cmake options]: unpack, then cmake_dir
  local dir; dir="$(unpack "$1")"; shift
  cmake_dir "$dir" "$@"
}

# zlib: the static archive alone, under its usual name (Debian's tarball
# leaves out the DLL's resource file, so only that target is built).
dir="$(unpack zlib_1.2.13.dfsg.orig.tar.bz2)"
cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  >"$dir/_configure.log" 2>&1 && cmake --build "$dir/_build" --target zlibstatic >"$dir/_build.log" 2>&1 ||
  { tail -n 30 "$dir/_configure.log" "$dir/_build.log" >&2; exit 1; }
install -m 0644 "$dir/zlib.h" "$dir/_build/zconf.h" "$prefix.tmp/include/"
install -m 0644 "$dir/_build/libzlibstatic.a" "$prefix.tmp/lib/libz.a"
echo "setup: built zlib_1.2.13 for Windows"
cmake_lib libpng1.6_1.6.39.orig.tar.gz -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
cmake_lib libjpeg-turbo_2.1.5.orig.tar.gz -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
  -DCMAKE_ASM_NASM_COMPILER=nasm
cmake_lib pugixml_1.13.orig.tar.gz
# RE2: Debian's tarball leaves out the generated Unicode and Perl class
# tables; they are made again as Debian's build makes them, from the
# unicode-data package.
dir="$(unpack re2_20220601+dfsg.orig.tar.xz)"
sed -i 's|^_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' "$dir/re2/unicode.py"
(cd "$dir/re2" && perl make_perl_groups.pl >perl_groups.cc && python3 make_unicode_casefold.py >unicode_casefold.cc &&
  python3 make_unicode_groups.py >unicode_groups.cc) || { echo "setup: RE2's tables could not be made" >&2; exit 1; }
cmake_dir "$dir" -DRE2_BUILD_TESTING=OFF
printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: re2\nDescription: RE2 regular expressions\nVersion: 0.0.0\nCflags: -I${includedir}\nLibs: -L${libdir} -lre2\n' \
  "$prefix.tmp" >"$prefix.tmp/lib/pkgconfig/re2.pc"
cmake_lib fmtlib_9.1.0+ds1.orig.tar.gz -DFMT_DOC=OFF -DFMT_TEST=OFF
cmake_lib nlohmann-json3_3.11.2.orig.tar.gz -DJSON_BuildTests=OFF
cmake_lib protobuf_3.21.12.orig.tar.gz -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF
cmake_lib googletest_1.12.1.orig.tar.gz -Dgtest_disable_pthreads=OFF
# cpp-httplib: the single header, used header-only (no TLS of its own).
dir="$(unpack cpp-httplib_0.11.4+ds.orig.tar.xz)"
install -m 0644 "$dir/httplib.h" "$prefix.tmp/include/httplib.h"
mkdir -p "$prefix.tmp/lib/pkgconfig"
printf 'prefix=%s\nincludedir=${prefix}/include\n\nName: cpp-httplib\nDescription: header-only HTTP server\nVersion: 0.11.4\nCflags: -I${includedir}\nLibs: -lws2_32 -lcrypt32\n' \
  "$prefix.tmp" >"$prefix.tmp/lib/pkgconfig/cpp-httplib.pc"
echo "setup: placed cpp-httplib 0.11.4 for Windows"
# OpenSSL: the libraries only, static.
dir="$(unpack openssl_3.0.22.orig.tar.gz)"
(cd "$dir" && ./Configure mingw64 no-shared no-tests no-module no-engine no-dso \
    --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix.tmp" --libdir=lib >_configure.log 2>&1 &&
  make -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix build_libs >_build.log 2>&1 &&
  make install_dev >/dev/null 2>&1) || { tail -n 30 "$dir/_build.log" "$dir/_configure.log" >&2; exit 1; }
echo "setup: built openssl 3.0.22 for Windows"
# libcurl: HTTP(S) through Schannel, nothing else outside Windows.
cmake_lib curl_7.88.1.orig.tar.gz -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF \
  -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none

# OpenH264 (live view's encoder), with the security fix Debian's package
# carries; its own make build, the static library only.
dir="$(unpack openh264_2.3.1+dfsg.orig.tar.xz)"
tar -xf "$srcdir/openh264_2.3.1+dfsg-3+deb12u2.debian.tar.xz" -C "$dir"
(cd "$dir" && patch -p1 -s <debian/patches/CVE-2025-27091.patch &&
  make -j "$jobs" OS=mingw_nt ARCH=x86_64 CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
    AR=x86_64-w64-mingw32-ar PREFIX="$prefix.tmp" libraries install-static >_build.log 2>&1) ||
  { tail -n 30 "$dir/_build.log" >&2; exit 1; }
echo "setup: built openh264 2.3.1 for Windows"

# Licences of what the release carries from here (statically linked).
mkdir -p "$prefix.tmp/licenses"
for pair in curl:COPYING libpng1.6:LICENSE libjpeg-turbo:LICENSE.md pugixml:LICENSE.md re2:LICENSE \
  fmtlib:LICENSE.rst nlohmann-json3:LICENSE.MIT cpp-httplib:LICENSE protobuf:LICENSE openssl:LICENSE.txt zlib:LICENSE \
  openh264:LICENSE; do
  name="${pair%%:*}"
  f="$work/$name/${pair#*:}"
  [ -f "$f" ] || f="$(ls "$work/$name"/{LICENSE,COPYING,README}* 2>/dev/null | head -1)"
  if [ -n "$f" ]; then cp "$f" "$prefix.tmp/licenses/$name.txt"; fi
done

# The archives must be Windows x86-64 objects.
[[ "$(x86_64-w64-mingw32-objdump -f "$prefix.tmp/lib/libcurl.a")" == *pe-x86-64* ]] ||
  { echo "setup: libcurl.a of the Windows prefix is not a Windows x86-64 archive" >&2; exit 1; }
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
# Paths inside cmake and pkg-config files still name the .tmp folder (the
# archives are left alone: a string in one is not a path to follow).
grep -rlF --include='*.pc' --include='*.cmake' "$prefix.tmp" "$prefix" | xargs -r sed -i "s|$prefix.tmp|$prefix|g"
touch "$prefix/.complete"
link_deps win64 "$prefix"
echo "setup: Windows libraries ready in $prefix"

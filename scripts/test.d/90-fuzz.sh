#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a bounded
# time (NB_FUZZ_SECONDS, default 20) from its seed corpus. New inputs go to a
# scratch folder; a crash fails the suite and leaves its input in
# build-fuzz/crashes/ (keep it in fuzz/corpus/<name>/ once fixed).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
[ "${NB_SKIP_FUZZ:-0}" = "1" ] && { echo "fuzz: skipped"; exit 0; }
need_apt clang-19 libfuzzer-19-dev libclang-rt-19-dev
secs="${NB_FUZZ_SECONDS:-20}"
CC=clang-19 CXX=clang++-19 NB_BUILD_DIR=build-fuzz bash scripts/build.sh -DNB_SANITIZE=fuzzer -DNB_TESTS=OFF
mkdir -p build-fuzz/crashes
status=0
for bin in build-fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name="${bin#build-fuzz/fuzz_}"
  scratch="$(mktemp -d)"
  seeds="fuzz/corpus/$name"
  mkdir -p "$seeds"
  echo "fuzz: $name for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
      -artifact_prefix="build-fuzz/crashes/$name-" "$scratch" "$seeds" >"build-fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "build-fuzz/$name.log"; status=1
  fi
  rm -rf "$scratch"
done
exit $status

#!/usr/bin/env bash
# Sets up this machine, builds the bridge and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
jobs="$(nproc)"
(cd build && ctest --output-on-failure -j "$jobs")
# Further suites (sanitizer builds, fuzz runs, browser tests) add themselves here.
for suite in scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  echo "== $suite"
  bash "$suite"
done

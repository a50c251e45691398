#!/usr/bin/env bash
# The fuzz suite (scripts/test.d/90-fuzz.sh): clang with libFuzzer and the
# sanitizer runtimes.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_apt clang-19 libfuzzer-19-dev libclang-rt-19-dev

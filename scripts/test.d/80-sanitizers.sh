#!/usr/bin/env bash
# The test suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (everything), and under ThreadSanitizer (the concurrency-heavy tests).
# NB_SKIP_SANITIZERS=1 skips this suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "${NB_SKIP_SANITIZERS:-0}" = "1" ] && { echo "sanitizers: skipped"; exit 0; }
jobs="$(nproc)"

NB_BUILD_DIR=build-asan bash scripts/build.sh -DNB_SANITIZE=address
(cd build-asan && \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j "$jobs" --output-on-failure ${NB_ASAN_EXCLUDE:+-E "$NB_ASAN_EXCLUDE"})

NB_BUILD_DIR=build-tsan bash scripts/build.sh -DNB_SANITIZE=thread
(cd build-tsan && \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest -j "$jobs" --output-on-failure -R "${NB_TSAN_TESTS:-^(Context|Manager|Camera|Registry|Live|FFmpeg|Sys)}")

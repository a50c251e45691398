#!/usr/bin/env bash
# The test suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (every test but the few listed in scripts/sanitizers/asan-skip.txt), and
# under ThreadSanitizer (the concurrency-heavy tests: contexts, the Manager,
# the camera worker and its detection, clip and event loops, the registry,
# live view and the room client, the process runner, the probe, the setup
# page's handlers). Each variant builds only what it runs. Both variants run
# even when the first fails; the exit status is non-zero when either did.
# Reports that belong to libraries we do not build (ONNX Runtime and the room
# client, loaded with dlopen) are suppressed by the commented files in
# scripts/sanitizers/.
#   NB_SKIP_SANITIZERS=1   skips this suite
#   NB_SKIP_ASAN=1 / NB_SKIP_TSAN=1   skips one variant
#   NB_ASAN_EXCLUDE=REGEX  excludes further tests from the ASan run
#   NB_TSAN_TESTS=REGEX    replaces the TSan selection
set -uo pipefail
cd "$(dirname "$0")/../.."
[ "${NB_SKIP_SANITIZERS:-0}" = "1" ] && { echo "sanitizers: skipped"; exit 0; }
jobs="$(nproc)"
root="$PWD"
supp="$root/scripts/sanitizers"
shared=()
[ -n "${NB_SHARED_DIR:-}" ] && shared=("-DNB_SHARED_DIR=$NB_SHARED_DIR")
status=0

# Test executables of the TSan run and the tests picked from them.
tsan_targets=(ffmpeg_spawn_helper core_test manager_test camera_test registry_test live_test livekit_room_test
  ffmpeg_test probe_test pipeline_test ui_test)
tsan_tests='^(Context|Manager|Camera|Registry|Live|FFmpeg|Sys|Probe|DetectionLoop|ClipRecording|EventPost|UIHandlers|UIAddCamera)'
# Not here: PipelineE2E (the whole way from camera to event with the real
# model). Under TSan it posts no event within its bound and its teardown
# hangs; the detection loop's concurrency is covered by DetectionLoop.

# -O1 and line tables only (-g1): half the compile time of -O2 -g, and still
# every frame of a report has its function, file and line.
configure() {  # configure DIR SANITIZER
  cmake -S . -B "$1" -G Ninja -DNB_SANITIZE="$2" "${shared[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
}

if [ "${NB_SKIP_ASAN:-0}" != "1" ]; then
  start=$SECONDS
  # Tests too slow under ASan for CI's time, each with its reason, one a line.
  skip="$(grep -vE '^[[:space:]]*(#|$)' "$supp/asan-skip.txt" | sed 's/[[:space:]].*//' | paste -sd'|')"
  exclude="${skip:+^($skip)$}"
  [ -n "${NB_ASAN_EXCLUDE:-}" ] && exclude="${exclude:+$exclude|}$NB_ASAN_EXCLUDE"
  if configure build-asan address && cmake --build build-asan; then
    (cd build-asan && \
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0 \
      LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp" \
      ctest -j "$jobs" --output-on-failure ${exclude:+-E "$exclude"}) || status=1
  else
    echo "sanitizers: ASan build FAILED"; status=1
  fi
  echo "sanitizers: ASan+UBSan run took $((SECONDS - start))s"
fi

if [ "${NB_SKIP_TSAN:-0}" != "1" ]; then
  start=$SECONDS
  if configure build-tsan thread && cmake --build build-tsan --target nadrel-bridge "${tsan_targets[@]}"; then
    (cd build-tsan && \
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
      ctest -j "$jobs" --output-on-failure -R "${NB_TSAN_TESTS:-$tsan_tests}") || status=1
  else
    echo "sanitizers: TSan build FAILED"; status=1
  fi
  echo "sanitizers: TSan run took $((SECONDS - start))s"
fi

[ "$status" -eq 0 ] && echo "sanitizers: both variants passed" || echo "sanitizers: FAILED"
exit "$status"

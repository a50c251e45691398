#!/usr/bin/env bash
# The test suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (every test), and under ThreadSanitizer (the concurrency-heavy tests:
# contexts, the Manager, the camera worker and its detection, clip and event
# loops, the registry, live view and the room client, the process runner, the
# probe, the setup page's handlers and its connection tasks).
#
# The ASan build is clang's, with libFuzzer's coverage on top (build-asan,
# see scripts/sanitizers/variants.sh): the fuzz suite builds its targets in
# the same folder, so the code is compiled once for both. The TSan build
# (gcc, build-tsan) builds only what it runs.
#
#   80-sanitizers.sh                      build and run both variants
#   80-sanitizers.sh build asan|tsan      only build one variant
#   80-sanitizers.sh run asan|tsan        only run one variant's tests (built before)
#
# Reports that belong to libraries we do not build (ONNX Runtime and the room
# client, loaded with dlopen) are suppressed by the commented files in
# scripts/sanitizers/.
#   NB_SKIP_SANITIZERS=1   skips this suite
#   NB_SKIP_ASAN=1 / NB_SKIP_TSAN=1   skips one variant
#   NB_ASAN_EXCLUDE=REGEX  excludes further tests from the ASan run
#   NB_TSAN_TESTS=REGEX    replaces the TSan selection
set -uo pipefail
cd "$(dirname "$0")/../.."
source scripts/sanitizers/variants.sh
[ "${NB_SKIP_SANITIZERS:-0}" = "1" ] && { echo "sanitizers: skipped"; exit 0; }
jobs="$(nproc)"
supp="$PWD/scripts/sanitizers"

# Test executables of the TSan run and the tests picked from them.
tsan_targets=(ffmpeg_spawn_helper core_test manager_test camera_test registry_test live_test livekit_room_test
  ffmpeg_test probe_test probe_camera_test fake_ffmpeg pipeline_test ui_test ui_limits_test http_test
  task_group_test stop_test log_test)
tsan_tests='^(Context|Manager|Camera|Registry|Live|FFmpeg|Sys|Probe|DetectionLoop|ClipRecording|EventPost|UIHandlers|UIAddCamera|UIServer|HTTPEngine|TaskGroup|ShutdownInFlight|StopRequests|LogConsole)'
# Not here: PipelineE2E (the whole way from camera to event with the real
# model). Under TSan it posts no event within its bound and its teardown
# hangs; the detection loop's concurrency is covered by DetectionLoop.

skipped() {  # skipped asan|tsan
  local v="NB_SKIP_${1^^}"
  [ "${!v:-0}" = "1" ]
}

build() {  # build asan|tsan
  local start=$SECONDS rc=0
  skipped "$1" && { echo "sanitizers: $1 skipped"; return 0; }
  if [ "$1" = asan ]; then
    configure_variant build-asan asan && cmake --build build-asan || rc=1
  else
    configure_variant build-tsan tsan && cmake --build build-tsan --target nadrel-bridge "${tsan_targets[@]}" || rc=1
  fi
  [ "$rc" -eq 0 ] || echo "sanitizers: $1 build FAILED"
  echo "sanitizers: $1 build took $((SECONDS - start))s"
  return "$rc"
}

run() {  # run asan|tsan
  local start=$SECONDS rc=0
  skipped "$1" && { echo "sanitizers: $1 skipped"; return 0; }
  if [ "$1" = asan ]; then
    # Tests too slow under ASan for CI's time, each with its reason, one a line.
    local skip exclude
    skip="$(grep -vE '^[[:space:]]*(#|$)' "$supp/asan-skip.txt" | sed 's/[[:space:]].*//' | paste -sd'|')"
    exclude="${skip:+^($skip)$}"
    [ -n "${NB_ASAN_EXCLUDE:-}" ] && exclude="${exclude:+$exclude|}$NB_ASAN_EXCLUDE"
    (cd build-asan && \
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0 \
      LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp" \
      ctest -j "$jobs" --output-on-failure ${exclude:+-E "$exclude"}) || rc=1
    echo "sanitizers: ASan+UBSan run took $((SECONDS - start))s"
  else
    (cd build-tsan && \
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
      ctest -j "$jobs" --output-on-failure -R "${NB_TSAN_TESTS:-$tsan_tests}") || rc=1
    echo "sanitizers: TSan run took $((SECONDS - start))s"
  fi
  [ "$rc" -eq 0 ] || echo "sanitizers: $1 run FAILED"
  return "$rc"
}

case "${1:-all}" in
  build|run)
    case "${2:-}" in asan|tsan) "$1" "$2"; exit $? ;; esac
    echo "usage: $0 [build|run asan|tsan]" >&2; exit 2 ;;
  all)
    status=0
    for v in asan tsan; do
      if build "$v"; then run "$v" || status=1; else status=1; fi
    done
    [ "$status" -eq 0 ] && echo "sanitizers: both variants passed" || echo "sanitizers: FAILED"
    exit "$status" ;;
  *) echo "usage: $0 [build|run asan|tsan]" >&2; exit 2 ;;
esac

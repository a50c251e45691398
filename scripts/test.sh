#!/usr/bin/env bash
# Sets up this machine, builds the bridge and runs every test suite:
#
#   build                the ordinary build (build/)
#   ctest                every test of it (units, real peers, corpus replays)
#   browser, soak        scripts/test.d/50-browser.sh and 70-soak.sh
#   demo                 scripts/demo.sh --check: the README's demo, end to end
#   windows              scripts/test.d/60-windows.sh: the Windows cross build
#                        (build-win/) and its tests under Wine
#   build-asan/-tsan     the sanitizer builds, made in the background at a low
#                        priority while ctest, browser, soak and demo run, so the
#                        time-bound tests keep the processors they need
#   asan, tsan           the tests under ASan+UBSan and TSan (80-sanitizers.sh)
#   fuzz                 a bounded libFuzzer run of every target (90-fuzz.sh)
#
# A failing step does not stop the later ones; the output ends with a summary
# of every step (its result, its time, ctest's own counts, tests that did not
# run) and the exit status is non-zero when anything failed. Logs stay in
# test-artifacts/logs/. The NB_SKIP_* variables of the suites bound a local run.
set -uo pipefail
cd "$(dirname "$0")/.."
# What the build needs first; the rest of set-up (test peers, browsers,
# compilers of the sanitizer builds: mostly downloads) goes on beside the
# ordinary build.
bash scripts/setup.sh --run || { echo "setup failed"; exit 1; }
jobs="$(nproc)"
export logs="test-artifacts/logs"
rm -rf "$logs"
mkdir -p "$logs"
bash scripts/setup.sh >"$logs/setup.log" 2>&1 &
setup=$!

steps=()
results=()
seconds=()
failed=0
record() {  # record NAME RC SECONDS
  steps+=("$1")
  seconds+=("$3")
  if [ "$2" -eq 0 ]; then results+=("Passed"); else results+=("Failed"); failed=$((failed + 1)); fi
}
# step NAME COMMAND...: runs the command, its output both shown and kept in
# $logs/NAME.log, and records the result.
step() {
  local name="$1"; shift
  local start=$SECONDS rc
  echo "== $name"
  "$@" 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  record "$name" "$rc" $((SECONDS - start))
  return "$rc"
}
skip() {
  steps+=("$1"); seconds+=(0); results+=("Not run ($2)"); failed=$((failed + 1))
}
source scripts/test-steps.sh
# collect NAME: shows a background step's log and records its result.
collect() {
  local rc secs
  echo "== $1 (ran in the background)"
  cat "$logs/$1.log"
  read -r rc secs <"$logs/$1.result" 2>/dev/null || { rc=1; secs=0; }
  record "$1" "$rc" "$secs"
  return "$rc"
}

step build bash scripts/build.sh
built=$?
echo "== setup (beside the build)"
wait "$setup"
rc=$?
cat "$logs/setup.log"
[ "$rc" -eq 0 ] || { echo "setup failed"; exit 1; }
bash scripts/check.sh --tests || { echo "set-up is incomplete (see the check lines above)"; exit 1; }

if [ "$built" -eq 0 ]; then
  # In a process group of their own, so they can be paused as a whole.
  setsid bash -c '
    source scripts/test-steps.sh
    quiet_step build-asan bash scripts/test.d/80-sanitizers.sh build asan
    quiet_step build-tsan bash scripts/test.d/80-sanitizers.sh build tsan' &
  builds=$!
  step ctest bash -c "cd build && ctest --output-on-failure -j $jobs"
  step browser bash scripts/test.d/50-browser.sh
  # The soak compares the bridge's resources with its own baseline: the
  # builds pause while it runs, so its timing is the bridge's alone.
  kill -STOP -- "-$builds" 2>/dev/null
  step soak bash scripts/test.d/70-soak.sh
  kill -CONT -- "-$builds" 2>/dev/null
  step demo bash scripts/demo.sh --check --no-browser
  step windows bash scripts/test.d/60-windows.sh
  wait "$builds"
  if collect build-asan; then
    step asan bash scripts/test.d/80-sanitizers.sh run asan
    step fuzz bash scripts/test.d/90-fuzz.sh
  else
    skip asan "build-asan failed"
    skip fuzz "build-asan failed"
  fi
  if collect build-tsan; then
    step tsan bash scripts/test.d/80-sanitizers.sh run tsan
  else
    skip tsan "build-tsan failed"
  fi
else
  for s in ctest browser soak demo windows asan fuzz tsan; do skip "$s" "build failed"; done
fi

echo
echo "== Summary"
for i in "${!steps[@]}"; do
  printf '%-24s %-24s %6ss\n' "${steps[$i]}" "${results[$i]}" "${seconds[$i]}"
  log="$logs/${steps[$i]}.log"
  [ -f "$log" ] || continue
  # ctest's counts, the names of failed tests and of tests that did not run.
  grep -E '^[0-9]+% tests passed|^(Total Test time|The following tests (FAILED|did not run))|^[[:space:]]+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess|Exception|Not Run|Child aborted|Skipped|Disabled)' "$log" |
    sed 's/^/    /'
  grep -E '^(sanitizers|fuzz|check|demo): .*(FAILED|took|ran in|passed|missing|failed)|^[0-9]+/[0-9]+ browser tests|^[0-9:]+ ([0-9]+ passed, [0-9]+ failed$|FAIL )' "$log" | sed 's/^/    /'
done
total=${#steps[@]}
passed=$((total - failed))
echo
echo "$((passed * 100 / (total ? total : 1)))% steps passed, $failed steps failed out of $total (total ${SECONDS}s); logs in $logs/"
echo "steps: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

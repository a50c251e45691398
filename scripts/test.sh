#!/usr/bin/env bash
# Sets up this machine, builds the bridge and runs every test: ctest on the
# ordinary build, then every suite in scripts/test.d/ (sanitizer builds, fuzz
# runs, ...). A failing step does not stop the later ones; the output ends
# with a summary of every step (its result, its time, ctest's own counts) and
# the exit status is non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || { echo "setup failed"; exit 1; }
jobs="$(nproc)"
logs="test-artifacts/logs"
rm -rf "$logs"
mkdir -p "$logs"

steps=()
results=()
seconds=()
failed=0
# step NAME COMMAND...: runs the command, its output both shown and kept in
# $logs/NAME.log, and records the result.
step() {
  local name="$1"; shift
  local start=$SECONDS rc
  echo "== $name"
  "$@" 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  steps+=("$name")
  seconds+=($((SECONDS - start)))
  if [ "$rc" -eq 0 ]; then results+=("Passed"); else results+=("Failed"); failed=$((failed + 1)); fi
  return "$rc"
}
skip() {
  steps+=("$1"); seconds+=(0); results+=("Not run ($2)"); failed=$((failed + 1))
}

if step build bash scripts/build.sh; then
  step ctest bash -c "cd build && ctest --output-on-failure -j $jobs"
else
  skip ctest "build failed"
fi
for suite in scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  step "$(basename "$suite" .sh)" bash "$suite"
done

echo
echo "== Summary"
for i in "${!steps[@]}"; do
  printf '%-24s %-24s %6ss\n' "${steps[$i]}" "${results[$i]}" "${seconds[$i]}"
  log="$logs/${steps[$i]}.log"
  [ -f "$log" ] || continue
  # ctest's counts and the names of failed tests, for every ctest run in the step.
  grep -E '^[0-9]+% tests passed|^(Total Test time|The following tests FAILED)|^[[:space:]]+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess|Exception|Not Run|Child aborted)' "$log" |
    sed 's/^/    /'
  grep -E '^(sanitizers|fuzz): .*(FAILED|took|ran in)' "$log" | sed 's/^/    /'
done
total=${#steps[@]}
passed=$((total - failed))
echo
echo "$((passed * 100 / (total ? total : 1)))% steps passed, $failed steps failed out of $total (total ${SECONDS}s); logs in $logs/"
[ "$failed" -eq 0 ]

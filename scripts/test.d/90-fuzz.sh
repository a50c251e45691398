#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-asan (clang, ASan + UBSan
# with coverage: the folder the ASan test run uses, so the code is compiled
# once for both; see scripts/sanitizers/variants.sh) and runs each for a
# bounded time (NB_FUZZ_SECONDS, default 20) from its seed corpus, as many at
# once as there are processors. New inputs go to a scratch folder; a crash
# fails the suite and leaves its input in build-asan/fuzz-crashes/ (once
# fixed, keep it in fuzz/corpus/<name>/, where the ordinary test run replays
# it).
#   NB_SKIP_FUZZ=1   skips this suite
set -uo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
[ "${NB_SKIP_FUZZ:-0}" = "1" ] && { echo "fuzz: skipped"; exit 0; }

secs="${NB_FUZZ_SECONDS:-20}"
names=()
for src in fuzz/*_fuzz.cpp; do
  base="$(basename "$src" .cpp)"
  names+=("${base%_fuzz}")
done
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
start=$SECONDS
source scripts/sanitizers/variants.sh
# The fuzzers' bridge code is usually built already, by the ASan test build.
configure_variant build-asan asan && cmake --build build-asan --target "${names[@]/#/fuzz_}" ||
  { echo "fuzz: build FAILED"; exit 1; }
echo "fuzz: built ${#names[@]} targets in $((SECONDS - start))s"
mkdir -p build-asan/fuzz-crashes build-asan/fuzz-logs

# run NAME: one bounded run; prints one line with its result and counts.
run() {
  local name="$1" scratch log="build-asan/fuzz-logs/$1.log" execs
  scratch="$(mktemp -d)"
  mkdir -p "fuzz/corpus/$name"
  if build-asan/fuzz_"$name" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build-asan/fuzz-crashes/$name-" "$scratch" "fuzz/corpus/$name" >"$log" 2>&1; then
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz: $name passed (${execs:-?} runs in ${secs}s)"
  else
    echo "fuzz: $name FAILED (log build-asan/fuzz-logs/$name.log, input in build-asan/fuzz-crashes/)"
    grep -E 'ERROR|SUMMARY|runtime error|^    #[0-9] ' "$log" | head -30
  fi
  rm -rf "$scratch"
}
export -f run
export secs
start=$SECONDS
printf '%s\n' "${names[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run {}' | tee build-asan/fuzz-results.txt
echo "fuzz: ${#names[@]} targets ran in $((SECONDS - start))s"
! grep -q FAILED build-asan/fuzz-results.txt

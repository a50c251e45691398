#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (only those, with ASan and
# UBSan) and runs each for a bounded time (NB_FUZZ_SECONDS, default 20) from
# its seed corpus, as many at once as there are processors. New inputs go to
# a scratch folder; a crash fails the suite and leaves its input in
# build-fuzz/crashes/ (once fixed, keep it in fuzz/corpus/<name>/, where the
# ordinary test run replays it).
#   NB_SKIP_FUZZ=1   skips this suite
set -uo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
[ "${NB_SKIP_FUZZ:-0}" = "1" ] && { echo "fuzz: skipped"; exit 0; }
need_apt clang-19 libfuzzer-19-dev libclang-rt-19-dev
secs="${NB_FUZZ_SECONDS:-20}"
shared=()
[ -n "${NB_SHARED_DIR:-}" ] && shared=("-DNB_SHARED_DIR=$NB_SHARED_DIR")
names=()
for src in fuzz/*_fuzz.cpp; do
  base="$(basename "$src" .cpp)"
  names+=("${base%_fuzz}")
done
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
start=$SECONDS
# -O1 with line tables only (-g1): a shorter build; reports keep file and line.
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DNB_SANITIZE=fuzzer -DNB_TESTS=OFF "${shared[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null &&
  cmake --build build-fuzz --target "${names[@]/#/fuzz_}" || { echo "fuzz: build FAILED"; exit 1; }
echo "fuzz: built ${#names[@]} targets in $((SECONDS - start))s"
mkdir -p build-fuzz/crashes build-fuzz/logs

# run NAME: one bounded run; prints one line with its result and counts.
run() {
  local name="$1" scratch log="build-fuzz/logs/$1.log" execs
  scratch="$(mktemp -d)"
  mkdir -p "fuzz/corpus/$name"
  if build-fuzz/fuzz_"$name" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$name-" "$scratch" "fuzz/corpus/$name" >"$log" 2>&1; then
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz: $name passed (${execs:-?} runs in ${secs}s)"
  else
    echo "fuzz: $name FAILED (log build-fuzz/logs/$name.log, input in build-fuzz/crashes/)"
    grep -E 'ERROR|SUMMARY|runtime error|^    #[0-9] ' "$log" | head -30
  fi
  rm -rf "$scratch"
}
export -f run
export secs
start=$SECONDS
printf '%s\n' "${names[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run {}' | tee build-fuzz/results.txt
echo "fuzz: ${#names[@]} targets ran in $((SECONDS - start))s"
! grep -q FAILED build-fuzz/results.txt

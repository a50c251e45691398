#!/usr/bin/env bash
# Runs every benchmark of bench/ (the build/bench_* programs) one after the
# other and prints one table of the figures that matter, with their goals.
#
#   bash scripts/bench.sh [--quick | --full] [--only detect,live,...] [--no-build] [--doc]
#
#   --quick     (default) shorter sampling, capacity runs up to 8 cameras; about 8-10 minutes
#   --full      longer sampling, capacity runs up to 16 cameras; about 15-20 minutes
#   --only      run only these benchmarks (names without bench_)
#   --no-build  use the programs already in build/ (else they are built first)
#   --doc       also write the table, the machine and the date into docs/performance.md
#
# Every program runs under a time limit (the limits below; a program that
# passes its limit is stopped and its figures show as "not measured").
# Everything runs on loopback (the discovery sweep inside network namespaces
# of its own, when run as root). Logs go to build/bench/ (or
# $NB_BUILD_DIR/bench/). Run scripts/setup.sh once before, as for the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
dir="${NB_BUILD_DIR:-build}"
mode=quick only="" build=1 doc=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode=quick ;;
    --full) mode=full ;;
    --only) only="${2:?--only needs a list}"; shift ;;
    --only=*) only="${1#--only=}" ;;
    --no-build) build=0 ;;
    --doc) doc=1 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# Arguments and time limits (seconds) per program, quick | full.
args_for() {
  case "$1:$mode" in
    detect:quick) echo 40 ;;   detect:full) echo 200 ;;
    ffmpeg:quick) echo 4 ;;    ffmpeg:full) echo 10 ;;
    pipeline:quick) echo "8 ompc 8" ;;  pipeline:full) echo "16 ompc 15" ;;
    ui_state:quick) echo "5 100" ;; ui_state:full) echo "15 100" ;;
    *) echo "" ;;
  esac
}
limit_for() {
  case "$1:$mode" in
    detect:*) echo 180 ;;
    ffmpeg:*) echo 360 ;;
    discover:*) echo 180 ;;
    live:*) echo 240 ;;
    pipeline:quick) echo 600 ;; pipeline:full) echo 1200 ;;
    ui_state:*) echo 120 ;;
    *) echo 300 ;;
  esac
}
# The order of the run: quick figures first, the long ones last.
order=(detect discover ffmpeg ui_state live pipeline)

names=()
for src in bench/*_bench.cpp; do
  n="$(basename "$src" _bench.cpp)"
  names+=("$n")
done
selected=()
for n in "${order[@]}" "${names[@]}"; do
  printf '%s\n' "${names[@]}" | grep -qx "$n" || continue
  printf '%s\n' "${selected[@]+"${selected[@]}"}" | grep -qx "$n" && continue
  if [ -n "$only" ] && ! tr ',' '\n' <<<"$only" | grep -qx "$n"; then continue; fi
  selected+=("$n")
done
[ ${#selected[@]} -gt 0 ] || { echo "bench: nothing to run" >&2; exit 2; }

if [ "$build" = 1 ]; then
  cfg=()
  [ -n "${NB_SHARED_DIR:-}" ] && cfg+=("-DNB_SHARED_DIR=$NB_SHARED_DIR")
  cmake -S . -B "$dir" -G Ninja "${cfg[@]+"${cfg[@]}"}" >/dev/null
  targets=(nadrel-bridge)
  for n in "${selected[@]}"; do targets+=("bench_$n"); done
  echo "bench: building ${targets[*]}" >&2
  cmake --build "$dir" --target "${targets[@]}" >/dev/null
fi

logs="$dir/bench"
rm -rf "$logs"
mkdir -p "$logs"
{
  echo "date:  $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "host:  $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo)"
  echo "os:    $(. /etc/os-release 2>/dev/null && echo "$PRETTY_NAME"), kernel $(uname -r)"
  echo "load before the run (1/5/15 min): $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet 2>/dev/null || echo ' (with local changes)')"
} >"$logs/machine.txt"

start=$(date +%s)
for n in "${selected[@]}"; do
  prog="$dir/bench_$n"
  log="$logs/bench_$n.log"
  if [ ! -x "$prog" ]; then
    echo "missing $prog (build it, or run without --no-build)" >"$log"
    echo "not built" >"$logs/bench_$n.status"
    continue
  fi
  read -r -a a <<<"$(args_for "$n")"
  lim="$(limit_for "$n")"
  echo "bench: $n ${a[*]+"${a[*]}"} (limit ${lim}s)" >&2
  t0=$(date +%s)
  rc=0
  # -k: a program that ignores the stop request is killed 10 s later.
  timeout -k 10 "$lim" "$prog" "${a[@]+"${a[@]}"}" >"$log" 2>"$logs/bench_$n.err" </dev/null || rc=$?
  t1=$(date +%s)
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "stopped at its ${lim}s limit" >"$logs/bench_$n.status"
  elif [ "$rc" != 0 ]; then
    echo "exit status $rc (see $logs/bench_$n.log and .err)" >"$logs/bench_$n.status"
  else
    echo ok >"$logs/bench_$n.status"
  fi
  echo "bench: $n done in $((t1 - t0))s ($(cat "$logs/bench_$n.status"))" >&2
done
echo "load after the run (1/5/15 min): $(cut -d' ' -f1-3 /proc/loadavg); run took $(( $(date +%s) - start ))s" \
  >>"$logs/machine.txt"

echo
cat "$logs/machine.txt"
echo
docargs=()
[ "$doc" = 1 ] && docargs=(--doc "$root/docs/performance.md")
mkdir -p "$root/docs"
python3 "$root/scripts/bench_table.py" "$logs" --mode "$mode" "${docargs[@]+"${docargs[@]}"}"
[ "$doc" = 1 ] && echo && echo "bench: table written to docs/performance.md" >&2
exit 0

# The sanitizer build folders, configured one way wherever they are used
# (scripts/test.d/80-sanitizers.sh and 90-fuzz.sh). Sourced, not run.
#
#   build-asan  clang, ASan + UBSan with libFuzzer's coverage
#               (NB_SANITIZE=fuzzer): the tests run under ASan from it and
#               the fuzz targets are libFuzzer programs built beside them.
#   build-tsan  gcc, TSan.
# Both -O1 with line tables only (-g1): half the compile time of -O2 -g, and
# still every frame of a report has its function, file and line.

# configure_variant DIR asan|tsan
configure_variant() {
  local dir="$1" kind="$2" shared=()
  [ -n "${NB_SHARED_DIR:-}" ] && shared=("-DNB_SHARED_DIR=$NB_SHARED_DIR")
  local flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  case "$kind" in
    asan) CC=clang-19 CXX=clang++-19 cmake -S . -B "$dir" -G Ninja -DNB_SANITIZE=fuzzer "${shared[@]}" "${flags[@]}" >/dev/null ;;
    tsan) CC=gcc CXX=g++ cmake -S . -B "$dir" -G Ninja -DNB_SANITIZE=thread "${shared[@]}" "${flags[@]}" >/dev/null ;;
    *) echo "configure_variant: unknown variant $kind" >&2; return 2 ;;
  esac
}

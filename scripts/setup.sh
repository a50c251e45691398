#!/usr/bin/env bash
# Installs everything this machine lacks to build, run and test the bridge,
# then checks that every piece is there (scripts/check.sh names any that is
# not). Quick when nothing is missing. Pieces for single modules live in
# scripts/setup.d/*.sh and run in name order; what takes time to fetch or
# build is kept in the cache outside the work tree (see scripts/lib.sh).
#   setup.sh        everything (what scripts/test.sh needs)
#   setup.sh --run  only what building and running the bridge need
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# One set-up at a time on a machine: two of them would build into the same
# cache folders and remove each other's work in progress. The lock is held by
# flock itself, not by the pieces, so nothing a piece starts keeps it.
if [ -z "${NB_SETUP_LOCKED:-}" ]; then
  export NB_SETUP_LOCKED=1
  lock="$NB_CACHE/.setup.lock"
  flock -n "$lock" true || echo "setup: another set-up is running on this machine; waiting for it to end"
  exec flock -o "$lock" bash "$0" "$@"
fi
mode="${1:---all}"
case "$mode" in --all|--run) ;; *) echo "setup: unknown option $mode" >&2; exit 2 ;; esac
# The pieces of scripts/setup.d/ that running the bridge needs.
run_pieces=(30-onnxruntime.sh 35-room-client.sh)

need_apt build-essential cmake ninja-build pkg-config git ca-certificates \
  libcurl4-openssl-dev libssl-dev libre2-dev libpugixml-dev nlohmann-json3-dev \
  libcpp-httplib-dev libspdlog-dev libfmt-dev libprotobuf-dev protobuf-compiler \
  libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libopenh264-dev libgtest-dev libgmock-dev \
  ffmpeg iproute2 ccache curl unzip

for piece in "$NB_ROOT"/scripts/setup.d/*.sh; do
  [ -e "$piece" ] || continue
  if [ "$mode" = --run ] && [[ ! " ${run_pieces[*]} " =~ " $(basename "$piece") " ]]; then continue; fi
  bash "$piece"
done

bash "$NB_ROOT/scripts/check.sh" "$mode"

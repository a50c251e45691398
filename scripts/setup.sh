#!/usr/bin/env bash
# Installs everything this machine lacks to build, run and test the bridge.
# Quick when nothing is missing. Pieces for single modules live in
# scripts/setup.d/*.sh and run in name order.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

need_apt build-essential cmake ninja-build pkg-config git ca-certificates \
  libcurl4-openssl-dev libssl-dev libre2-dev libpugixml-dev nlohmann-json3-dev \
  libcpp-httplib-dev libspdlog-dev libfmt-dev libprotobuf-dev protobuf-compiler \
  libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libgtest-dev libgmock-dev \
  ffmpeg iproute2

for piece in "$NB_ROOT"/scripts/setup.d/*.sh; do
  [ -e "$piece" ] || continue
  bash "$piece"
done

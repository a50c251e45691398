#!/usr/bin/env bash
# Cloud client and simulator: libcurl and cpp-httplib for the build, the
# openssl program for the certificate test of the client.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_apt libcurl4-openssl-dev libcpp-httplib-dev openssl ca-certificates

#!/usr/bin/env bash
# Test peers of the discovery tests: a WS-Discovery responder that is not our
# code (the wsdiscovery package in the test venv), iproute2 for the test
# network namespaces.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_apt iproute2 python3-venv
if [ ! -x "$NB_DEPS/venv/bin/python" ]; then
  bash "$NB_ROOT/scripts/setup.d/10-venv.sh"
fi
if ! "$NB_DEPS/venv/bin/python" -c 'import wsdiscovery' 2>/dev/null; then
  "$NB_DEPS/venv/bin/pip" install -q wsdiscovery==2.1.2
fi

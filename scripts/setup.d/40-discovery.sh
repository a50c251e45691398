#!/usr/bin/env bash
# Test network namespaces of the discovery tests (iproute2); their
# WS-Discovery responder, not our code, is the wsdiscovery package of the
# test venv (10-venv.sh).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_apt iproute2

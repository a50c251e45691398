#!/usr/bin/env bash
# A Python virtual environment for test peers from PyPI (.deps/venv).
# Pieces that need a package install it with: "$NB_DEPS/venv/bin/pip" install -q NAME==VERSION
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
if [ ! -x "$NB_DEPS/venv/bin/python" ]; then
  python3 -m venv "$NB_DEPS/venv" 2>/dev/null || { need_apt python3-venv; /usr/bin/python3 -m venv "$NB_DEPS/venv"; }
  "$NB_DEPS/venv/bin/pip" install -q --upgrade pip >/dev/null 2>&1 || true
fi

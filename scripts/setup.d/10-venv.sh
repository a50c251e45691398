#!/usr/bin/env bash
# The Python virtual environment of the test peers from PyPI
# (scripts/requirements-test.txt). It lives in the cache, in a folder named
# by the interpreter's version and the requirements' checksum, and
# .deps/venv links to it: a fresh clone reuses it, a changed pin makes a new one.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
req="$NB_ROOT/scripts/requirements-test.txt"
command -v python3 >/dev/null || need_apt python3
pyver="$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
venv="$NB_CACHE/venv-py$pyver-$(sha "$req" | cut -c1-16)"
if [ ! -f "$venv/.complete" ]; then
  rm -rf "$venv"
  python3 -m venv "$venv" 2>/dev/null || { need_apt python3-venv; rm -rf "$venv"; python3 -m venv "$venv"; }
  "$venv/bin/pip" install -q --disable-pip-version-check -r "$req"
  touch "$venv/.complete"
fi
link_deps venv "$venv"

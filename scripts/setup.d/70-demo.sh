#!/usr/bin/env bash
# scripts/demo.sh talks to the setup page and the cloud simulator with curl.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_apt curl

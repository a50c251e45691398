# Helpers for scripts/setup.sh and the pieces in scripts/setup.d/.
# Sourced, not run.

NB_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NB_DEPS="$NB_ROOT/.deps"           # downloads and tools, not tracked
NB_RUNTIME="$NB_DEPS/runtime"      # copied beside build/nadrel-bridge by the build
mkdir -p "$NB_DEPS" "$NB_RUNTIME"

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi

# need_apt PKG...: installs the Debian packages that are not installed yet.
need_apt() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  if [ ! -f "$NB_DEPS/.apt-updated" ] || [ -n "$(find "$NB_DEPS/.apt-updated" -mmin +720 2>/dev/null)" ]; then
    $SUDO apt-get update -qq -o DPkg::Lock::Timeout=600
    touch "$NB_DEPS/.apt-updated"
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}

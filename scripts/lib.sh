# Helpers for scripts/setup.sh and the pieces in scripts/setup.d/.
# Sourced, not run.
#
# Two places hold what set-up brings:
#   NB_CACHE (outside the work tree, kept between clones on one machine):
#     everything that costs time to fetch or build, in folders named by the
#     pinned version (and checked against the pinned checksum where there is
#     one), so a fresh clone reuses them and a new pin never meets an old copy.
#   NB_DEPS (.deps in the work tree, not tracked): what the build and the
#     tests use, as links into NB_CACHE or small copies.

NB_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NB_DEPS="$NB_ROOT/.deps"           # what the build and tests use, not tracked
NB_RUNTIME="$NB_DEPS/runtime"      # copied beside build/nadrel-bridge by the build
NB_CACHE="${NB_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nadrel-bridge}"
mkdir -p "$NB_DEPS" "$NB_RUNTIME" "$NB_CACHE"

# One run at a time of each piece of scripts/setup.d/ on this machine,
# whoever starts it (setup.sh, build-windows.sh, another clone): the pieces
# build into the shared cache, and two runs of one removed each other's
# work folders. The lock is held until the piece ends; a second run waits,
# then finds the work done.
if [ "$(basename "$(dirname "$0")")" = setup.d ]; then
  exec {nb_piece_lock}>"$NB_CACHE/.lock-$(basename "$0" .sh)"
  if ! flock -n "$nb_piece_lock"; then
    echo "setup: $(basename "$0") is running elsewhere on this machine; waiting for it" >&2
    flock "$nb_piece_lock"
  fi
fi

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
  if [ ! -f "$NB_CACHE/.apt-updated" ] || [ -n "$(find "$NB_CACHE/.apt-updated" -mmin +720 2>/dev/null)" ]; then
    $SUDO apt-get update -qq -o DPkg::Lock::Timeout=600
    touch "$NB_CACHE/.apt-updated"
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}

# sha FILE: the file's sha256 in hex.
sha() { sha256sum "$1" | cut -d' ' -f1; }

# link_deps NAME TARGET: makes .deps/NAME a link to TARGET (a cache folder or file).
link_deps() {
  local name="$1" target="$2"
  mkdir -p "$(dirname "$NB_DEPS/$name")"
  if [ "$(readlink "$NB_DEPS/$name" 2>/dev/null)" != "$target" ]; then
    rm -rf "${NB_DEPS:?}/$name"
    ln -s "$target" "$NB_DEPS/$name"
  fi
}

# pip_download ARGS...: `pip download ARGS` with the interpreter's own pip,
# or with a bare venv in the cache where the interpreter has none (Debian's
# python3 without python3-pip).
pip_download() {
  command -v python3 >/dev/null || need_apt python3
  if python3 -m pip --version >/dev/null 2>&1; then
    python3 -m pip download --disable-pip-version-check -q "$@"
    return
  fi
  local venv="$NB_CACHE/pip-venv"
  if [ ! -x "$venv/bin/pip" ]; then
    python3 -m venv "$venv" 2>/dev/null || { need_apt python3-venv; rm -rf "$venv"; python3 -m venv "$venv"; }
  fi
  "$venv/bin/pip" download --disable-pip-version-check -q "$@"
}

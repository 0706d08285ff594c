# What the tools share, sourced right after their `set -euo pipefail`:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# It sets src (the repository) and tool (the script's name, which begins
# each of its messages), and names the step that ended a tool.

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=${0##*/}

# die WHY...: the tool stops, saying why.
die() {
  echo "$tool: $*" >&2
  exit 1
}

# usage LINE: an argument the tool does not take.
usage() {
  echo "usage: $*" >&2
  exit 2
}

# A command whose failure ends the tool (set -e) is named with its line, so
# that the tool says which step failed even where the command itself says
# nothing. Only the tool's own shell speaks: a subshell's failure is named
# once, as the command that ran it.
set -E
trap 'failed_step "$?" "$LINENO" "$BASH_COMMAND"' ERR
failed_step() {
  [ "$BASH_SUBSHELL" = 0 ] || return 0
  echo "$tool: line $2 failed (status $1): ${3:0:200}" >&2
}

# --- ELF files -------------------------------------------------------------------

is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; }
# build_id FILE: the GNU build ID of an ELF file, in hex; nothing when it has
# none. (readelf fails on a debug file's program headers, whose contents it
# lacks, but prints the notes.)
build_id() { { readelf -n "$1" 2>/dev/null || true; } | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p'; }

# --- Debian packages ------------------------------------------------------------

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# missing_packages PACKAGE...: sets the array missing to those of the packages
# that are not installed.
missing_packages() {
  local p
  missing=()
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
}

# apt_install [PACKAGE...]: updates apt's lists, then installs the packages;
# with none, the update alone (after a new architecture or source).
apt_install() {
  [ $# -eq 0 ] || [ "$(id -u)" -eq 0 ] || die "missing packages ($*); run as root to install them"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q || die "apt-get update failed"
  [ $# -gt 0 ] || return 0
  echo "$tool: installing $*"
  apt-get install -y -q --no-install-recommends "$@" || die "cannot install $*"
}

# need_packages PACKAGE...: installs those of the packages that are missing.
need_packages() {
  missing_packages "$@"
  [ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
}

# armhf_added: adds armhf to dpkg's architectures unless it is there; true
# when it was added, so apt's lists lack its packages until an update.
armhf_added() {
  dpkg --print-foreign-architectures | grep -qx armhf && return 1
  dpkg --add-architecture armhf || die "cannot add the armhf architecture"
}

# What every script of the project shares: the project's names and folders,
# the C locale for the tools whose output it reads, root (or sudo), and its
# end on an interruption. Sourcing it only defines, but for those
# variables:
#   korvu_source    the checkout, this file's folder's grandparent
#   korvu_package   the package's name
#   korvu_client_dir
#                   where the package puts both programs
#   korvu_cache     the machine's cache of base roots, the emulator and
#                   downloaded packages, kept from run to run
#   korvu_version   the version in the project's CMakeLists.txt
#   korvu_script    the running script's name, for its messages
# and the functions:
#   use_c_locale    every later tool speaks the C locale's English (a
#                   script that reads tools' output calls it first)
#   end_with_what_it_started
#                   on INT, TERM or HUP the script ends, and so does every
#                   process it started
#   needs_root WHAT the script stops, saying so, unless it runs as root
#   as_root COMMAND...
#                   COMMAND as root: directly, or through sudo
if [ "${BASH_SOURCE[0]}" == "$0" ]; then
  echo "scripts/lib/project.sh is sourced by the project's scripts" >&2
  exit 2
fi

korvu_source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
korvu_package=korvu-launch-tools
korvu_client_dir=/opt/korvu
korvu_cache=/var/cache/korvu-launch-tools
korvu_version=$(sed -n 's/^project(korvu-launch-tools VERSION \([0-9.]*\)$/\1/p' "$korvu_source/CMakeLists.txt")
korvu_script=${korvu_script:-$(basename "$0")}
# debootstrap, chroot and their kin lie there, where a user's PATH may not
# look.
case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH=$PATH:/usr/sbin:/sbin ;; esac
export PATH

use_c_locale() {
  export LC_ALL=C LANGUAGE=
  unset LANG
}

# Every process that descends from PID (its children, theirs, ...), the
# deepest first.
descendants_of() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null || true); do
    descendants_of "$child"
    echo "$child"
  done
}

# Ends every process that this script started, then the script itself, as
# a signal would have ended it. The namespaces of `isolated` (roots.sh) end
# with their first process, whatever runs in them.
end_on_signal() {
  local signal=$1 number=$2 pids
  trap - INT TERM HUP
  pids=$(descendants_of $$)
  # shellcheck disable=SC2086 # one argument a process
  [ -z "$pids" ] || kill -TERM $pids 2>/dev/null || true
  exit $((128 + number))
}

end_with_what_it_started() {
  trap 'end_on_signal INT 2' INT
  trap 'end_on_signal TERM 15' TERM
  trap 'end_on_signal HUP 1' HUP
}

needs_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  echo "$korvu_script: $1 needs root: run it as root, or through scripts/test, which runs it through sudo" >&2
  exit 1
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo --preserve-env=PATH,KORVU_DEBIAN_MIRROR "$@"
  fi
}

# What the project's check scripts share (tests/package's checks,
# tests/scripts, tests/foreign-qt-layout). Sourcing it only defines:
#   make_work_dir        a scratch directory in $work, removed at exit (the
#                        caller's own EXIT trap, set later, replaces that and
#                        removes $work too)
#   pass WHAT            a check that held
#   fail WHAT            one that did not; the script goes on to the others
#   same WHAT EXPECTED ACTUAL
#                        byte for byte, with a diff when they differ
#   finish NOUN          the verdict: exits 1 when any check failed
#   project_version      the version in the project's CMakeLists.txt
#   releases_for_packages_built_here
#                        the Debian releases, of those that the package
#                        checks try (12 and 13), that a package built on
#                        this machine installs on: this machine's own and
#                        those after it, since a package asks for the C
#                        library and the library names of the release it
#                        was built on (a newer release than these: its own)

failures=0
make_work_dir() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
same() {
  if [ "$2" == "$3" ]; then pass "$1"; else
    fail "$1"; diff <(printf '%s' "$2") <(printf '%s' "$3") >&2 || true
  fi
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures $1 check(s) failed" >&2
    exit 1
  fi
}
project_version() {
  # The project's root is this file's folder's parent.
  sed -n 's/^project(korvu-launch-tools VERSION \([0-9.]*\)$/\1/p' \
    "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}
releases_for_packages_built_here() {
  local release this found=
  this=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
  for release in bookworm trixie; do
    [ "$release" != "$this" ] || found=yes
    [ -z "$found" ] || echo "$release"
  done
  [ -n "$found" ] || echo "$this"
}

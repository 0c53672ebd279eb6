# What the package checks share (check, check-rpm, check-install source it):
# a scratch directory of their own, and each check's verdict, counted.
#   pass WHAT            a check that held
#   fail WHAT            one that did not; the script goes on to the others
#   same WHAT EXPECTED ACTUAL
#                        byte for byte, with a diff when they differ
#   finish NOUN          the verdict: exits 1 when any check failed
#   project_version      the version in the project's CMakeLists.txt
# The caller's own clean-up, if any, replaces the trap and removes $work too.

failures=0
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
  sed -n 's/^project(korvu-launch-tools VERSION \([0-9.]*\)$/\1/p' "$source_dir/CMakeLists.txt"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The verdicts of the project's checks. Sourcing it only defines:
#   make_work_dir        a scratch directory in $work, removed at exit (the
#                        caller's own EXIT trap, set later, replaces that and
#                        removes $work too)
#   pass WHAT            a check that held
#   fail WHAT            one that did not; the script goes on to the others
#   same WHAT EXPECTED ACTUAL
#                        byte for byte, with a diff when they differ
#   finish NOUN          the verdict: exits 1 when any check failed
# tests/scripts/helpers-verdicts holds them to their verdicts.
if [ "${BASH_SOURCE[0]}" == "$0" ]; then
  echo "scripts/lib/verdicts.sh is sourced by the project's checks" >&2
  exit 2
fi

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

# A root of its own for one case of /opt, and what /opt is there, for
# check-opt-states and opt-state-case. Sourcing it only defines:
#   overlay_root BASE DIR  an overlay over BASE (an unpacked base root) in
#                          DIR, mounted at DIR/root within the caller's
#                          mount namespace; sets root, and log (DIR/dpkg.log,
#                          empty)
#   in_root COMMAND...     COMMAND chrooted there, its output into the log
#   describe_opt           what /opt is there: its kind, mode, owner and
#                          group, or the target and owner of a link; and
#                          what another vendor keeps through it
#   left_of_the_package    the package's own folders left there, if any
overlay_root() {
  mkdir -p "$2/upper" "$2/work" "$2/root"
  root=$2/root log=$2/dpkg.log
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$root"
  : >"$log"
}
in_root() { chroot "$root" "$@" >>"$log" 2>&1; }
describe_opt() {
  chroot "$root" sh -c '
    if [ -L /opt ]; then echo "a link to $(readlink /opt), owned by $(stat -c "%U:%G" /opt)"
    elif [ -d /opt ]; then echo "a directory, $(stat -c "%a %U:%G" /opt)"
    elif [ -e /opt ]; then echo "something else"
    else echo "not there"; fi' | tr -d '\n'
  ! chroot "$root" test -e /opt/vendor/program || echo -n "; holding $(chroot "$root" cat /opt/vendor/program)"
}
left_of_the_package() { chroot "$root" sh -c 'ls -d /opt/korvu /var/lib/korvu-launch-tools 2>/dev/null' || true; }

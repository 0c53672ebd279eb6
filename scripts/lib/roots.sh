# Fresh roots of Debian releases, where packages are built, installed and
# checked as on a new machine of that release: made with debootstrap from
# the Debian archive that this machine's apt sources name
# (scripts/debian-mirror). Sourcing it only defines; each function needs
# root:
#   isolated COMMAND...
#       COMMAND as the only process tree of a PID and a mount namespace of
#       its own, which end with it, with an INT, TERM or HUP, and with the
#       calling script however it ends (a kill included): nothing that it
#       started stays running or mounted
#   make_release_root RELEASE WORK_DIR [ARCH]
#       a fresh root of RELEASE in WORK_DIR/root (sets release_root), made
#       from its base root, which debootstrap makes once, in WORK_DIR, and
#       which is kept in the cache (keep_in_cache); the lock WORK_DIR/lock
#       is held for the rest of the calling script, since a second run
#       would remove the root under the first. ARCH is a Debian
#       architecture, this machine's own by default; for another (arm64),
#       the root's programs run under Debian 13's user-mode emulator
#       (qemu-user), taken from a fresh Debian 13 root once and kept in the
#       cache, which serves them in a user namespace of the run's own
#       (emulated): this machine's own registrations of emulators are
#       neither used nor touched
#   run_in_release_root RELEASE COMMAND...
#       COMMAND, chrooted into release_root, isolated; the packages that apt
#       downloads there are kept in the cache's RELEASE-archives. The root
#       has a cache of its own, the cache's in-RELEASE-roots on the host,
#       where its own tools keep the base roots and releases that they
#       make: a run in the root meets what a fresh machine of that release
#       meets, nothing that this machine's tools made
#   prepare_release_root
#       what a root unpacked into release_root from another base root (as
#       piuparts makes it) needs for run_in_release_root
#   remove_release_root [DIR]
#       removes release_root (or DIR), unless something is still mounted
#       below it
#   keep_in_cache FILE KEPT
#       FILE copied into the cache as KEPT, with its checksum beside it in
#       KEPT.sha256: under KEPT only once it is whole, and nothing of it
#       kept where the copy fails (a full disk), which it says
#   kept_whole KEPT
#       whether KEPT is in the cache and whole, as its checksum says; one
#       that is not (cut short, changed) is named, removed and so made
#       again by the caller
#   user_namespaces_refused
#       why this machine refuses a user namespace (a chroot, many
#       containers), which the emulator needs; nothing where it allows one
if [ "${BASH_SOURCE[0]}" == "$0" ]; then
  echo "scripts/lib/roots.sh is sourced by the scripts that make release roots" >&2
  exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/project.sh"

korvu_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
release_root_arch=

# unshare kills COMMAND's namespace when unshare ends, as setpriv has the
# kernel end unshare when the calling script ends, even by SIGKILL. unshare
# itself blocks INT and TERM, and the first process of a PID namespace gets
# no signal that it has no handler for: that first process is
# namespace-init, which ends the namespace on INT, TERM and HUP. It runs in
# the background of the calling script, whose own handlers (project.sh's
# end_with_what_it_started) then run at once.
isolated() {
  setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child \
    env --default-signal=INT,QUIT,TERM,HUP bash "$korvu_lib/namespace-init" "$@" &
  wait "$!"
}

user_namespaces_refused() {
  local refused
  refused=$(unshare --user --map-root-user true 2>&1) && return 0
  echo "${refused:-unshare --user failed}"
}

# The programs of another architecture, as the kernel tells them (the ELF
# header's class, byte order and machine, masked as binfmt_misc takes it),
# and the emulator that runs them.
binfmt_of() {
  case $1 in
    arm64) echo 'aarch64 \x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00 \xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
    *) echo "$korvu_script: no emulator is known for $1" >&2; return 1 ;;
  esac
}

# COMMAND as isolated runs it, and in a user namespace of its own as well,
# in which the emulator serves the programs of release_root_arch
# (emulated-namespace tells how). The host's own registrations are neither
# seen nor touched, and this one ends with the namespace, however the run
# ends.
emulated() {
  local qemu magic mask refused
  read -r qemu magic mask <<<"$(binfmt_of "$release_root_arch")" || return 1
  if refused=$(user_namespaces_refused) && [ -n "$refused" ]; then
    echo "$korvu_script: the emulator for $release_root_arch needs a user namespace of its own, which this machine refuses: $refused" >&2
    return 1
  fi
  isolated bash "$korvu_lib/emulated-namespace" "$qemu" "$magic" "$mask" "$release_root_emulator" "$@"
}

keep_in_cache() {
  local made=$1 kept=$2 sum
  sum=$(sha256sum <"$made") || { echo "$korvu_script: can't read $made" >&2; return 1; }
  sum=${sum%% *}
  if ! cp "$made" "$kept.partial.$$" || [ "$(sha256sum <"$kept.partial.$$")" != "$sum  -" ] ||
    ! echo "$sum" >"$kept.sha256.partial.$$" || ! mv "$kept.partial.$$" "$kept" ||
    ! mv "$kept.sha256.partial.$$" "$kept.sha256"; then
    rm -f "$kept.partial.$$" "$kept.sha256.partial.$$" "$kept" "$kept.sha256"
    echo "$korvu_script: can't keep $kept in the cache (is its disk full? $(df -h --output=avail "$(dirname "$kept")" | tail -n 1 | tr -d ' ') free): nothing of it is kept" >&2
    return 1
  fi
}

kept_whole() {
  local kept=$1
  [ -e "$kept" ] || [ -e "$kept.sha256" ] || return 1
  if [ -s "$kept.sha256" ] && [ -e "$kept" ] && [ "$(sha256sum <"$kept")" == "$(cat "$kept.sha256")  -" ]; then
    return 0
  fi
  echo "$korvu_script: $kept is spoilt (cut short or changed: its checksum does not match); removed, and made again"
  rm -f "$kept" "$kept.sha256"
  return 1
}

# Debian 13's user-mode emulator for ARCH, a static program of this
# machine's, from qemu-user as a fresh Debian 13 root installs it; made
# once and kept in the cache (sets release_root_emulator).
make_emulator() {
  local arch=$1 work_dir=$2 qemu lock
  read -r qemu _ <<<"$(binfmt_of "$arch")" || return 1
  release_root_emulator=$korvu_cache/qemu-$qemu-trixie
  wait_for_lock "$release_root_emulator.lock" "takes Debian 13's emulator for $arch"
  if ! kept_whole "$release_root_emulator"; then
    echo "== Debian 13's qemu-$qemu (kept in $release_root_emulator)"
    make_release_root trixie "$work_dir" || return 1
    if ! run_in_release_root trixie /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive bash -c 'apt-get update -q && apt-get install -q -y --no-install-recommends qemu-user' \
      >"$work_dir/qemu.log" 2>&1; then
      tail -n 30 "$work_dir/qemu.log" >&2
      return 1
    fi
    keep_in_cache "$release_root/usr/bin/qemu-$qemu" "$release_root_emulator" || return 1
    remove_release_root || return 1
    rm -rf "$work_dir"
  fi
  exec {lock}>&-
}

# Takes the lock FILE on a descriptor that it leaves in `lock`, for the
# caller to close, waiting for another run that holds it, and saying once
# what for.
wait_for_lock() {
  local file=$1 what=$2
  exec {lock}>"$file"
  flock -n "$lock" && return
  echo "$korvu_script: waiting for another run, which $what"
  flock "$lock"
}

# The base root of RELEASE, made once by debootstrap, in WORK_DIR rather
# than the shared cache, so that a run ended midway leaves nothing there;
# one run at a time makes it, and another waits for it.
make_base_root() {
  local release=$1 work_dir=$2 base=$3 arch=$4 making mirror lock
  wait_for_lock "$base.lock" "makes the base root of $release"
  if ! kept_whole "$base"; then
    making=$work_dir/base
    [ ! -e "$making" ] || remove_release_root "$making" || return 1
    mkdir -p "$making"
    echo "== debootstrap $release (kept in $base)"
    command -v debootstrap >/dev/null || "$korvu_source/scripts/setup" || return 1
    mirror=$("$korvu_source/scripts/debian-mirror") || return 1
    if [ -z "$arch" ]; then
      isolated debootstrap --variant=minbase "$release" "$making/root" "$mirror" >"$making.log" 2>&1 ||
        { tail -n 30 "$making.log" >&2; return 1; }
    else
      # Unpacked here, and configured by its own programs, under the
      # emulator; there, in a user namespace, no device can be made (those
      # of the root are made here), as in an LXC container, which
      # debootstrap is told it is in.
      { isolated debootstrap --arch="$arch" --foreign --variant=minbase "$release" "$making/root" "$mirror" &&
        emulated env container=lxc chroot "$making/root" /debootstrap/debootstrap --second-stage; } >"$making.log" 2>&1 ||
        { tail -n 30 "$making.log" >&2; return 1; }
    fi
    if ! tar -C "$making/root" -cf "$making.tar" .; then
      echo "$korvu_script: can't make the base root's tar in $work_dir (is its disk full?)" >&2
      rm -f "$making.tar"
      return 1
    fi
    keep_in_cache "$making.tar" "$base" || return 1
    remove_release_root "$making"
    rm -f "$making.tar" "$making.log"
  fi
  exec {lock}>&-
}

make_release_root() {
  local release=$1 work_dir=$2 arch=${3-} base
  [ "$arch" != "$(dpkg --print-architecture)" ] || arch=
  base=$korvu_cache/$release${arch:+-$arch}-base.tar
  mkdir -p "$korvu_cache" "$work_dir"
  [ -z "$arch" ] || make_emulator "$arch" "$work_dir/emulator" || return 1
  release_root_arch=$arch
  exec {release_root_lock}>"$work_dir/lock"
  flock -n "$release_root_lock" || { echo "$korvu_script: another run uses $work_dir/root" >&2; return 1; }
  make_base_root "$release" "$work_dir" "$base" "$arch" || return 1

  release_root=$work_dir/root
  [ ! -e "$release_root" ] || remove_release_root || return 1
  mkdir -p "$release_root"
  echo "== a fresh $release root in $release_root"
  tar -C "$release_root" -xf "$base" || { echo "$korvu_script: can't unpack $base into $release_root" >&2; return 1; }
  prepare_release_root
}

# What a root unpacked from a base root needs for run_in_release_root.
prepare_release_root() {
  # The base root was made in a directory of mktemp's, whose mode 0700 its
  # tar keeps for "/": no other user than root could use the root's files.
  chmod 755 "$release_root"
  cp /etc/resolv.conf "$release_root/etc/resolv.conf"
  # The downloaded packages are kept on the host, in a directory that the
  # root's own _apt user can't write to.
  echo 'APT::Sandbox::User "root";' >"$release_root/etc/apt/apt.conf.d/99korvu-release"
  mkdir -p "$release_root$korvu_cache"
}

# Nothing may be mounted below the root (or DIR) when it is removed: it
# would be removed through the mount.
remove_release_root() {
  local dir=${1:-$release_root}
  if "$korvu_source/scripts/mounted-below" "$dir"; then
    echo "$korvu_script: something is still mounted below $dir; left in place" >&2
    return 1
  fi
  rm -rf "$dir"
}

# The run is isolated: it ends with the calling script, and its mounts go
# (root-mounts makes them). Runs of one release share the archive of
# downloaded packages, whose lock apt takes and does not wait for: one runs
# at a time, and another waits.
run_in_release_root() {
  local release=$1 lock status=0; shift
  wait_for_lock "$korvu_cache/$release-archives.lock" "uses the packages downloaded for $release"
  mkdir -p "$korvu_cache/$release-archives/partial" "$korvu_cache/in-$release-roots"
  local in_namespaces=isolated
  [ -z "$release_root_arch" ] || in_namespaces=emulated
  "$in_namespaces" bash "$korvu_lib/root-mounts" "$release_root" "$korvu_cache/$release-archives" \
    "$korvu_cache" "$korvu_cache/in-$release-roots" "$@" || status=$?
  exec {lock}>&-
  return "$status"
}

#!/usr/bin/env bash
# A fresh root of a Debian release, made with debootstrap from the Debian
# archive that this machine's apt sources name (scripts/debian-mirror), for
# scripts/test-release and tests/package/build-release, which source this
# file. Sourcing it only defines; each function needs root:
#   make_release_root RELEASE WORK_DIR [ARCH]
#       a fresh root of RELEASE in WORK_DIR/root (sets release_root), made
#       from its base root, which debootstrap makes once, in WORK_DIR, and
#       which is kept in /var/cache/korvu-launch-tools/ (a second run waits
#       while another makes it); the lock WORK_DIR/lock is held for the rest
#       of the calling script, since a second run would remove the root
#       under the first. ARCH is a Debian architecture, this machine's own
#       by default; for another (arm64), the root's programs run under
#       Debian 13's user-mode emulator (qemu-user), which is taken from a
#       fresh Debian 13 root once and kept in the cache, and which serves
#       them in a user namespace of the run's own (emulated, below): this
#       machine's own registrations of emulators are neither used nor
#       touched.
#   run_in_release_root RELEASE COMMAND...
#       COMMAND, chrooted into release_root, as PID 1 of a PID namespace and
#       in a mount namespace of its own, which end with it and with the
#       calling script however it ends (a kill included): nothing that it
#       started stays running or mounted. The packages that apt downloads
#       there are kept in /var/cache/korvu-launch-tools/RELEASE-archives.
#       The root has a cache of its own, /var/cache/korvu-launch-tools/
#       in-RELEASE-roots on the host, where its own tools keep the base
#       roots and releases that they make: a run in the root meets what a
#       fresh machine of that release meets, nothing that this machine's
#       tools made.
#   remove_release_root [DIR]
#       removes release_root (or DIR), unless something is still mounted
#       below it
if [ "${BASH_SOURCE[0]}" == "$0" ]; then
  echo "release-root.sh is sourced by scripts/test-release and tests/package/build-release" >&2
  exit 2
fi

release_root_cache=/var/cache/korvu-launch-tools
release_root_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
release_root_arch=

# COMMAND in a PID and a mount namespace of its own, which unshare kills
# when unshare ends, as unshare is killed when the calling script ends, even
# by SIGKILL (unshare itself lets SIGTERM pass): all that it started ends
# with the script, and its mounts go with its mount namespace.
isolated() {
  setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child "$@"
}

# The programs of another architecture, as the kernel tells them (the ELF
# header's class, byte order and machine, masked as binfmt_misc takes it),
# and the emulator that runs them.
binfmt_of() {
  case $1 in
    arm64) echo 'aarch64 \x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00 \xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
    *) echo "$(basename "$0"): no emulator is known for $1" >&2; return 1 ;;
  esac
}

# COMMAND as isolated runs it, and in a user namespace of its own as well,
# which maps every user and group to itself (root stays root and files
# keep their owners) and has a binfmt_misc of its own: there the emulator
# serves the programs of release_root_arch, with flag F (the kernel opens
# it at once, so it serves within any root), P, O and C as Debian's
# qemu-user registers it. The host's own registrations are neither seen
# nor touched, and this one ends with the namespace, however the run ends.
# The user namespace is made within isolated's PID namespace, whose end
# ends it: a process that makes a user namespace loses its parent-death
# signal, and would outlive the calling script. Only a process outside a
# user namespace may map its users: the PID namespace's first process does
# it, through a /proc of its own namespace.
emulated() {
  local qemu magic mask
  read -r qemu magic mask <<<"$(binfmt_of "$release_root_arch")" || return 1
  isolated bash -euo pipefail -c '
    mount -t proc proc /proc
    go=$(mktemp -u)
    mkfifo -m 600 "$go"
    # With job control, so that the command does not start with SIGINT and
    # SIGQUIT ignored, as a shell'\''s background job without it does.
    set -m
    unshare --user --mount --propagation private --pid --fork --kill-child bash -c '\''
      read -r _ <"$1" && rm -f "$1" &&
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      printf "%s" ":korvu-$2:M::$3:$4:$5:FPOC" >/proc/sys/fs/binfmt_misc/register &&
      shift 5 && exec "$@"'\'' emulated "$go" "$@" &
    pid=$!
    set +m
    while [ "$(readlink "/proc/$pid/ns/user")" == "$(readlink /proc/self/ns/user)" ]; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
    echo "0 0 4294967295" >"/proc/$pid/uid_map"
    echo "0 0 4294967295" >"/proc/$pid/gid_map"
    echo go >"$go"
    wait "$pid"
  ' emulated "$qemu" "$magic" "$mask" "$release_root_emulator" "$@"
}

# Debian 13's user-mode emulator for ARCH, a static program of this
# machine's, from qemu-user as a fresh Debian 13 root installs it; made
# once and kept in the cache (sets release_root_emulator).
make_emulator() {
  local arch=$1 work_dir=$2 qemu lock
  read -r qemu _ <<<"$(binfmt_of "$arch")" || return 1
  release_root_emulator=$release_root_cache/qemu-$qemu-trixie
  wait_for_lock "$release_root_emulator.lock" "takes Debian 13's emulator for $arch"
  if [ ! -s "$release_root_emulator" ]; then
    echo "== Debian 13's qemu-$qemu (kept in $release_root_emulator)"
    make_release_root trixie "$work_dir" || return 1
    run_in_release_root trixie /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive bash -c 'apt-get update -q && apt-get install -q -y --no-install-recommends qemu-user' \
      >"$work_dir/qemu.log" 2>&1 || { tail -n 30 "$work_dir/qemu.log" >&2; return 1; }
    cp "$release_root/usr/bin/qemu-$qemu" "$release_root_emulator.partial.$$"
    mv "$release_root_emulator.partial.$$" "$release_root_emulator"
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
  echo "$(basename "$0"): waiting for another run, which $what"
  flock "$lock"
}

# The base root of RELEASE, made once by debootstrap, in WORK_DIR rather
# than the shared cache, so that a run ended midway leaves nothing there;
# one run at a time makes it, and another waits for it.
make_base_root() {
  local release=$1 work_dir=$2 base=$3 arch=$4 making mirror lock
  wait_for_lock "$base.lock" "makes the base root of $release"
  if [ ! -s "$base" ]; then
    rm -f "$base".partial.*  # of a run ended while it copied
    making=$work_dir/base
    [ ! -e "$making" ] || remove_release_root "$making" || return 1
    mkdir -p "$making"
    echo "== debootstrap $release (kept in $base)"
    command -v debootstrap >/dev/null || "$release_root_scripts/setup"
    mirror=$("$release_root_scripts/debian-mirror")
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
    tar -C "$making/root" -cf "$making.tar" .
    cp "$making.tar" "$base.partial.$$"
    mv "$base.partial.$$" "$base"
    remove_release_root "$making"
    rm -f "$making.tar" "$making.log"
  fi
  exec {lock}>&-
}

make_release_root() {
  local release=$1 work_dir=$2 arch=${3-} caller base
  caller=$(basename "$0")
  [ "$arch" != "$(dpkg --print-architecture)" ] || arch=
  base=$release_root_cache/$release${arch:+-$arch}-base.tar
  mkdir -p "$release_root_cache" "$work_dir"
  [ -z "$arch" ] || make_emulator "$arch" "$work_dir/emulator" || return 1
  release_root_arch=$arch
  exec {release_root_lock}>"$work_dir/lock"
  flock -n "$release_root_lock" || { echo "$caller: another run uses $work_dir/root" >&2; return 1; }
  [ -s "$base" ] || make_base_root "$release" "$work_dir" "$base" "$arch" || return 1

  release_root=$work_dir/root
  [ ! -e "$release_root" ] || remove_release_root || return 1
  mkdir -p "$release_root"
  echo "== a fresh $release root in $release_root"
  tar -C "$release_root" -xf "$base"
  # The base root was made in a directory of mktemp's, whose mode 0700 its
  # tar keeps for "/": no other user than root could use the root's files.
  chmod 755 "$release_root"
  cp /etc/resolv.conf "$release_root/etc/resolv.conf"
  # The downloaded packages are kept on the host, in a directory that the
  # root's own _apt user can't write to.
  echo 'APT::Sandbox::User "root";' >"$release_root/etc/apt/apt.conf.d/99korvu-release"
  mkdir -p "$release_root$release_root_cache"
}

# Nothing may be mounted below the root (or DIR) when it is removed: it
# would be removed through the mount.
remove_release_root() {
  local dir=${1:-$release_root}
  if "$release_root_scripts/mounted-below" "$dir"; then
    echo "$(basename "$0"): something is still mounted below $dir; left in place" >&2
    return 1
  fi
  rm -rf "$dir"
}

# The run is isolated: it ends with the calling script, and its mounts go.
# Runs of one release share the archive of downloaded packages, whose lock
# apt takes and does not wait for: one runs at a time, and another waits.
run_in_release_root() {
  local release=$1 lock status=0; shift
  wait_for_lock "$release_root_cache/$release-archives.lock" "uses the packages downloaded for $release"
  mkdir -p "$release_root_cache/$release-archives/partial" "$release_root_cache/in-$release-roots"
  local in_namespaces=isolated
  [ -z "$release_root_arch" ] || in_namespaces=emulated
  "$in_namespaces" bash -euo pipefail -c '
    root=$1 archives=$2 cache=$3 own_cache=$4; shift 4
    # A mount point of its own, so that the root can be made private within
    # (unshare --mount does that) for the tests that move Qt elsewhere.
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/dev/shm"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    mount --bind "$own_cache" "$root$cache"
    chroot "$root" "$@"
  ' run-in-release-root "$release_root" "$release_root_cache/$release-archives" \
    "$release_root_cache" "$release_root_cache/in-$release-roots" "$@" || status=$?
  exec {lock}>&-
  return "$status"
}

#!/usr/bin/env bash
# A fresh root of a Debian release, made with debootstrap from the Debian
# archive that this machine's apt sources name (scripts/debian-mirror), for
# scripts/test-release and tests/package/build-release, which source this
# file. Sourcing it only defines; each function needs root:
#   make_release_root RELEASE WORK_DIR
#       a fresh root of RELEASE in WORK_DIR/root (sets release_root), made
#       from its base root, which debootstrap makes once, in WORK_DIR, and
#       which is kept in /var/cache/korvu-launch-tools/ (a second run waits
#       while another makes it); the lock WORK_DIR/lock is held for the rest
#       of the calling script, since a second run would remove the root
#       under the first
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

# COMMAND in a PID and a mount namespace of its own, which unshare kills
# when unshare ends, as unshare is killed when the calling script ends, even
# by SIGKILL (unshare itself lets SIGTERM pass): all that it started ends
# with the script, and its mounts go with its mount namespace.
isolated() {
  setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child "$@"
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
  local release=$1 work_dir=$2 base=$3 making mirror lock
  wait_for_lock "$base.lock" "makes the base root of $release"
  if [ ! -s "$base" ]; then
    rm -f "$base".partial.*  # of a run ended while it copied
    making=$work_dir/base
    [ ! -e "$making" ] || remove_release_root "$making" || return 1
    mkdir -p "$making"
    echo "== debootstrap $release (kept in $base)"
    command -v debootstrap >/dev/null || "$release_root_scripts/setup"
    mirror=$("$release_root_scripts/debian-mirror")
    isolated debootstrap --variant=minbase "$release" "$making/root" "$mirror" >"$making.log" 2>&1 ||
      { tail -n 30 "$making.log" >&2; return 1; }
    tar -C "$making/root" -cf "$making.tar" .
    cp "$making.tar" "$base.partial.$$"
    mv "$base.partial.$$" "$base"
    remove_release_root "$making"
    rm -f "$making.tar" "$making.log"
  fi
  exec {lock}>&-
}

make_release_root() {
  local release=$1 work_dir=$2 caller base
  caller=$(basename "$0")
  base=$release_root_cache/$release-base.tar
  mkdir -p "$release_root_cache" "$work_dir"
  exec {release_root_lock}>"$work_dir/lock"
  flock -n "$release_root_lock" || { echo "$caller: another run uses $work_dir/root" >&2; return 1; }
  [ -s "$base" ] || make_base_root "$release" "$work_dir" "$base" || return 1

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
  isolated bash -euo pipefail -c '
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

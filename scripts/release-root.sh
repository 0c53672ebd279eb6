#!/usr/bin/env bash
# A fresh root of a Debian release, made with debootstrap from the Debian
# archive that this machine's apt sources name (scripts/debian-mirror), for
# scripts/test-release and tests/package/build-release, which source this
# file. Sourcing it only defines; each function needs root:
#   make_release_root RELEASE WORK_DIR
#       a fresh root of RELEASE in WORK_DIR/root (sets release_root), made
#       from its base root, which debootstrap makes once and which is kept in
#       /var/cache/korvu-launch-tools/; the lock WORK_DIR/lock is held for
#       the rest of the calling script, since a second run would remove the
#       root under the first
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
#   remove_release_root
#       removes release_root, unless something is still mounted below it
if [ "${BASH_SOURCE[0]}" == "$0" ]; then
  echo "release-root.sh is sourced by scripts/test-release and tests/package/build-release" >&2
  exit 2
fi

release_root_cache=/var/cache/korvu-launch-tools
release_root_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

make_release_root() {
  local release=$1 work_dir=$2 caller base fresh mirror
  caller=$(basename "$0")
  base=$release_root_cache/$release-base.tar
  mkdir -p "$release_root_cache" "$release_root_cache/$release-archives/partial" \
    "$release_root_cache/in-$release-roots" "$work_dir"
  if [ ! -s "$base" ]; then
    echo "== debootstrap $release (kept in $base)"
    command -v debootstrap >/dev/null || "$release_root_scripts/setup"
    mirror=$("$release_root_scripts/debian-mirror")
    fresh=$(mktemp -d "$release_root_cache/$release-base.XXXXXX")
    debootstrap --variant=minbase "$release" "$fresh" "$mirror" >"$fresh.log" 2>&1 ||
      { tail -n 30 "$fresh.log" >&2; rm -rf "$fresh" "$fresh.log"; return 1; }
    tar -C "$fresh" -cf "$base.partial" .
    mv "$base.partial" "$base"
    rm -rf "$fresh" "$fresh.log"
  fi

  release_root=$work_dir/root
  exec {release_root_lock}>"$work_dir/lock"
  flock -n "$release_root_lock" || { echo "$caller: another run uses $release_root" >&2; return 1; }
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

# Nothing may be mounted below the root when it is removed: it would be
# removed through the mount.
remove_release_root() {
  if "$release_root_scripts/mounted-below" "$release_root"; then
    echo "$(basename "$0"): something is still mounted below $release_root; left in place" >&2
    return 1
  fi
  rm -rf "$release_root"
}

# The run is PID 1 of a PID namespace of its own, which unshare kills when
# unshare ends, as unshare is killed when the calling script ends, even by
# SIGKILL (unshare itself lets SIGTERM pass): all of the run then ends with
# the script, and its mounts go with its mount namespace.
run_in_release_root() {
  local release=$1; shift
  setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child \
    bash -euo pipefail -c '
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
    "$release_root_cache" "$release_root_cache/in-$release-roots" "$@"
}

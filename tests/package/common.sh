# What the package checks share (tests/package/check-*): what every check
# starts with (scripts/lib/check.sh), and the package at hand. Sourcing it
# defines:
#   take_package DEB     sets deb (its absolute path), arch (its
#                        architecture) and foreign (yes for another
#                        machine's than this one's), and unpacks it into
#                        $work/root (root)
#   field NAME           one of its control fields
#   unpack_rpm RPM DIR   an RPM's files, unpacked into DIR
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/check.sh"

take_package() {
  deb=$(realpath "$1")
  root=$work/root
  dpkg-deb -x "$deb" "$root"
  arch=$(field Architecture)
  foreign=
  [ "$arch" == "$(dpkg --print-architecture)" ] || foreign=yes
}
field() { dpkg-deb -f "$deb" "$1"; }

# Through a file: cpio ends at the archive's trailer, and rpm2cpio, still
# writing, would die of the closed pipe (a failure, now and then, under
# pipefail).
unpack_rpm() {
  rpm2cpio "$1" >"$work/unpacking.cpio"
  (cd "$2" && cpio -idm --quiet <"$work/unpacking.cpio")
  rm -f "$work/unpacking.cpio"
}

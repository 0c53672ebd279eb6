# What the package checks share (tests/package/check-*): what every check
# starts with (scripts/lib/check.sh), and the package at hand. Sourcing it
# defines:
#   take_package DEB     sets deb (its absolute path), arch (its
#                        architecture) and foreign (yes for another
#                        machine's than this one's), and unpacks it into
#                        $work/root (root)
#   field NAME           one of its control fields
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

# The reader of packaging/releases, the record of every released version:
# its commit, the Debian release it was built on and the architectures
# beside amd64 that it was built for. Sourcing it only defines:
#   release_records      every record, "VERSION COMMIT DEBIAN [ARCH...]",
#                        oldest first, blanks evened out
#   release_field VERSION commit|debian|architectures
#                        one field of a version's record (empty where it has
#                        none)
#   released_before VERSION [ARCH]
#                        the versions released before VERSION, oldest first
#                        (those released for ARCH, where it is given)
#   newest_released_before VERSION
#                        the newest of them
#   releases_the_package_is_for PACKAGE.deb
#                        the Debian releases, of those that the package
#                        checks try (12 and 13), that the package installs
#                        on, as its Depends tell: those whose C library is
#                        as new as it asks, which name Qt's core library as
#                        it does (Debian 13 renamed Qt's libraries for the
#                        64-bit time_t, and provides the old names too); a
#                        package built on Debian 12 is for 12 and 13, one
#                        built on 13 for 13 alone
#   korvu_debian_release_facts
#                        the releases that the package checks try, and what
#                        tells whether a package installs there
# tests/scripts/release-records holds the records to what they claim.
if [ "${BASH_SOURCE[0]}" == "$0" ]; then
  echo "scripts/lib/releases.sh is sourced by the project's scripts" >&2
  exit 2
fi

korvu_releases_file=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/packaging/releases

release_records() { awk '!/^#/ && NF >= 2 {$1 = $1; print}' "${1:-$korvu_releases_file}"; }

release_field() {
  release_records | awk -v version="$1" -v field="$2" '
    $1 != version {next}
    field == "commit" {print $2}
    field == "debian" {print $3}
    field == "architectures" {line = ""; for (i = 4; i <= NF; i++) line = line (i > 4 ? " " : "") $i; print line}'
}

released_before() {
  release_records | awk -v version="$1" -v arch="${2-}" '
    $1 == version {exit}
    arch == "" {print $1; next}
    {for (i = 4; i <= NF; i++) if ($i == arch) print $1}'
}

newest_released_before() {
  local version newest=
  for version in $(release_records | awk '{print $1}'); do
    if dpkg --compare-versions "$version" lt "$1"; then newest=$version; fi
  done
  echo "$newest"
}

# Each Debian release that the package checks try: its C library's version,
# and the names by which its packages provide Qt's core libraries.
korvu_debian_release_facts=(
  "bookworm 2.36 libqt5core5a libqt6core6"
  "trixie 2.41 libqt5core5t64 libqt5core5a libqt6core6t64 libqt6core6"
)

releases_the_package_is_for() {
  local depends libc qt release glibc names
  depends=$(dpkg-deb -f "$1" Depends) || return 1
  libc=$(sed -nE 's/(^|.*, )libc6 \(>= ([^)]+)\).*/\2/p' <<<"$depends")
  qt=$(grep -oE 'libqt[56]core[0-9a-z]+' <<<"$depends" | head -n 1 || true)
  for facts in "${korvu_debian_release_facts[@]}"; do
    read -r release glibc names <<<"$facts"
    [ -z "$libc" ] || dpkg --compare-versions "$glibc" ge "$libc" || continue
    [ -z "$qt" ] || [[ " $names " == *" $qt "* ]] || continue
    echo "$release"
  done
}

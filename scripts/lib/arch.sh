# The architecture option that the scripts share, --arch arm64: the one
# architecture beside this machine's own that the project builds, with
# clang and arm64's own libraries, and runs under an emulator. Sourcing it
# only defines:
#   take_arch_option "$@"
#                    reads a leading --arch ARCH, and sets:
#                      korvu_arch          the architecture (empty: this
#                                          machine's own)
#                      korvu_arch_args     (--arch ARCH), or none
#                      korvu_arch_shift    how many arguments it took
#                      korvu_package_dir   where scripts/package puts its
#                                          packages: build/package, or
#                                          build/package-ARCH
#                    and exits with 2 for any other architecture
if [ "${BASH_SOURCE[0]}" == "$0" ]; then
  echo "scripts/lib/arch.sh is sourced by the project's scripts" >&2
  exit 2
fi

take_arch_option() {
  korvu_arch= korvu_arch_args=() korvu_arch_shift=0 korvu_package_dir=build/package
  [ "${1-}" == --arch ] || return 0
  if [ "${2-}" != arm64 ]; then
    echo "${korvu_script:-$(basename "$0")}: --arch takes arm64, the one other architecture built here" >&2
    exit 2
  fi
  korvu_arch=$2 korvu_arch_args=(--arch "$2") korvu_arch_shift=2 korvu_package_dir=build/package-$2
}

# Builds for 64-bit ARM (Debian's arm64) on another machine:
#   cmake -DCMAKE_TOOLCHAIN_FILE=toolchains/aarch64-linux-gnu.cmake ...
# with clang, which compiles for any target, and with nothing but the
# archive's own arm64 packages beside it, which multiarch installs beside
# the machine's own (scripts/setup --arch arm64 names them): the C library
# (libc6-dev:arm64), GCC's runtime and C++ library of the machine's own GCC
# (libstdc++-N-dev:arm64), inih, Qt and the rest. So the programs carry the
# very C library and C++ runtime that this release's amd64 programs carry,
# at the archive's current versions (Debian's cross toolchain carries those
# of its own, older build), and the binutils for arm64 link them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The binutils for arm64: the linker that clang runs for the target, and
# what the packaging strips and reads the programs with.
set(CMAKE_LINKER aarch64-linux-gnu-ld)
set(CMAKE_OBJCOPY aarch64-linux-gnu-objcopy CACHE FILEPATH "objcopy for arm64")
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "strip for arm64")
set(CMAKE_READELF aarch64-linux-gnu-readelf CACHE FILEPATH "readelf for arm64")
set(CMAKE_AR aarch64-linux-gnu-ar CACHE FILEPATH "ar for arm64")
set(CMAKE_RANLIB aarch64-linux-gnu-ranlib CACHE FILEPATH "ranlib for arm64")
# Only the libraries that a program uses are named in it, as Debian's GCC
# links them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--as-needed)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -Wl,--as-needed)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -Wl,--as-needed)
# Programs are the machine's own, never arm64's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads arm64's .pc files alone, not the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Builds for 64-bit ARM (Debian's arm64) on another machine, with Debian's
# cross compilers (crossbuild-essential-arm64) and the arm64 libraries that
# multiarch installs beside the machine's own (qtbase5-dev:arm64 and the
# rest, which scripts/setup --arch arm64 names):
#   cmake -DCMAKE_TOOLCHAIN_FILE=toolchains/aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config reads arm64's .pc files alone, not the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

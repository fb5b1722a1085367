# Cross build for 64-bit ARM Linux with Debian's cross compiler and the
# :arm64 libraries of multiarch (dpkg --add-architecture arm64); the programs
# run under qemu-user. Tools (thrift, javac, mcs, python3) stay the host's.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: the target's libraries live in /usr/lib/aarch64-linux-gnu beside
# the host's, so the root stays /; CMAKE_LIBRARY_ARCHITECTURE picks the folder.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the target")

# gtest_discover_tests and ctest run the test programs through this.
find_program(LUMO_QEMU_AARCH64 qemu-aarch64-static)
if(LUMO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMO_QEMU_AARCH64})
endif()

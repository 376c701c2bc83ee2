# Cross build for 64-bit Arm Linux with Debian's aarch64-linux-gnu compilers; the arm64 libraries
# come from multiarch packages (dpkg --add-architecture arm64) under /usr/lib/aarch64-linux-gnu.
# Built programs run under qemu-user: the tests, and the test discovery done at build time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(VELMORA_AARCH64_PKG_CONFIG aarch64-linux-gnu-pkg-config)
if(VELMORA_AARCH64_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${VELMORA_AARCH64_PKG_CONFIG} CACHE FILEPATH "pkg-config for arm64")
endif()

# qemu runs without -L: libc6:arm64 provides /lib/ld-linux-aarch64.so.1, whereas with
# -L /usr/aarch64-linux-gnu every program that starts a thread spins at full CPU.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VELMORA_QEMU_AARCH64 qemu-aarch64-static)
  if(VELMORA_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_QEMU_AARCH64})
  endif()
endif()

# musl builds with the project's pinned Zig (make musl-deps): clang 16,
# libc++ 16 and musl 1.2.4, static executables that need no C library root.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-musl.cmake -DCORVANTA_MUSL_ARCH=mipsel
# CORVANTA_MUSL_ARCH: x86_64 (runs natively), mipsel, mips (big-endian) or
# arm64, which run under qemu-user.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANTA_MUSL_ARCH)
if(NOT CORVANTA_MUSL_ARCH)
  set(CORVANTA_MUSL_ARCH x86_64)
endif()
# arch: zig target, CMAKE_SYSTEM_PROCESSOR, qemu-user name, Debian's binutils
# for it (their strip: `zig objcopy` copies only ELF files of the host's byte
# order). The MIPS routers' cores (24Kc, 1004Kc) are MIPS32 release 2.
set(musl_x86_64 x86_64 x86_64 "" x86_64-linux-gnu)
set(musl_mipsel mipsel mipsel qemu-mipsel mipsel-linux-gnu)
set(musl_mips mips mips qemu-mips mips-linux-gnu)
set(musl_arm64 aarch64 aarch64 qemu-aarch64 aarch64-linux-gnu)
if(NOT DEFINED musl_${CORVANTA_MUSL_ARCH})
  message(FATAL_ERROR "CORVANTA_MUSL_ARCH must be x86_64, mipsel, mips or arm64")
endif()
list(GET musl_${CORVANTA_MUSL_ARCH} 0 zig_arch)
list(GET musl_${CORVANTA_MUSL_ARCH} 1 CMAKE_SYSTEM_PROCESSOR)
list(GET musl_${CORVANTA_MUSL_ARCH} 2 qemu)
list(GET musl_${CORVANTA_MUSL_ARCH} 3 binutils)

set(CMAKE_SYSTEM_NAME Linux)
set(zig ${CMAKE_CURRENT_LIST_DIR}/../tools/zig)
set(CMAKE_C_COMPILER ${zig}/zig-cc)
set(CMAKE_CXX_COMPILER ${zig}/zig-c++)
set(CMAKE_AR ${zig}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${zig}/zig-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${binutils}-strip CACHE FILEPATH "")
set(target_flags "-target ${zig_arch}-linux-musl")
if(zig_arch MATCHES "^mips")
  string(APPEND target_flags " -march=mips32r2")
endif()
set(CMAKE_C_FLAGS_INIT "${target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${target_flags}")
# Zig's libc++ and musl come with debug information, tens of MB in every
# test program: the link leaves it out. Zig takes this as "strip", symbol
# table included, so the router build's .symbols copy holds none here.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--strip-debug")

# Nothing is found on the host but programs. The root holds only a link to
# the host's Boost headers, which do not depend on the CPU or the C library.
set(musl_root ${CMAKE_BINARY_DIR}/musl-root)
file(MAKE_DIRECTORY ${musl_root}/usr/include)
file(CREATE_LINK /usr/include/boost ${musl_root}/usr/include/boost SYMBOLIC)
set(CMAKE_FIND_ROOT_PATH ${musl_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The executables are static: qemu-user runs them without a C library root.
if(qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu})
endif()

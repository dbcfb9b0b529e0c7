# The router's own toolchain combination, GCC 12 + libstdc++ + musl 1.2.5, as
# scripts/gcc-musl-toolchain builds it (make test-gcc-musl):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-gcc-musl.cmake \
#         -DCORVANTA_GCC_MUSL_PREFIX=/var/cache/corvanta/gcc-musl/mips-linux-musl
# The prefix's name is the target triplet: mips-linux-musl (ath79: 24Kc, soft
# float, compiled with its buildroot's flags) or x86_64-linux-musl, which runs
# natively. CORVANTA_GCC_MUSL_HOST_RUN (on): the executables name the
# toolchain's own dynamic linker and library directory, so they run on this
# host (mips ones under qemu-user); off, they name /lib as on the router.
# CORVANTA_GCC_MUSL_LIBDIR: target libraries built outside the sysroot (such
# as OpenWrt's libuci and libubox), found there by the linker and, run here,
# by the loader.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANTA_GCC_MUSL_PREFIX CORVANTA_GCC_MUSL_HOST_RUN
  CORVANTA_GCC_MUSL_LIBDIR)
if(NOT CORVANTA_GCC_MUSL_PREFIX)
  message(FATAL_ERROR "CORVANTA_GCC_MUSL_PREFIX must name the toolchain's prefix")
endif()
if(NOT DEFINED CORVANTA_GCC_MUSL_HOST_RUN)
  set(CORVANTA_GCC_MUSL_HOST_RUN ON)
endif()
get_filename_component(triplet ${CORVANTA_GCC_MUSL_PREFIX} NAME)
set(sysroot ${CORVANTA_GCC_MUSL_PREFIX}/${triplet})

# target flags, dynamic linker, qemu-user name. OpenWrt's flags for the
# target (TARGET_CFLAGS) with its default hardening: format checks, the
# regular stack protector, _FORTIFY_SOURCE=1, full RELRO.
set(hardening "-Wformat -Werror=format-security -fstack-protector -D_FORTIFY_SOURCE=1")
if(triplet STREQUAL "mips-linux-musl")
  set(CMAKE_SYSTEM_PROCESSOR mips)
  set(target_flags "-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves -fno-plt -msoft-float")
  set(ldso ld-musl-mips-sf.so.1)
  set(qemu qemu-mips)
elseif(triplet STREQUAL "x86_64-linux-musl")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(target_flags "-Os -pipe")
  set(ldso ld-musl-x86_64.so.1)
  set(qemu "")
else()
  message(FATAL_ERROR "no gcc-musl target ${triplet}: mips-linux-musl or x86_64-linux-musl")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CORVANTA_GCC_MUSL_PREFIX}/bin/${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${CORVANTA_GCC_MUSL_PREFIX}/bin/${triplet}-g++)
set(CMAKE_AR ${CORVANTA_GCC_MUSL_PREFIX}/bin/${triplet}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVANTA_GCC_MUSL_PREFIX}/bin/${triplet}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${CORVANTA_GCC_MUSL_PREFIX}/bin/${triplet}-strip CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "${target_flags} ${hardening}")
set(CMAKE_CXX_FLAGS_INIT "${target_flags} ${hardening}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,now -Wl,-z,relro")
if(CORVANTA_GCC_MUSL_HOST_RUN)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
    " -Wl,--dynamic-linker=${sysroot}/lib/${ldso} -Wl,-rpath,${sysroot}/lib")
endif()
if(CORVANTA_GCC_MUSL_LIBDIR)
  # The linker looks for a library's own needs under the sysroot only.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${CORVANTA_GCC_MUSL_LIBDIR}")
  if(CORVANTA_GCC_MUSL_HOST_RUN)
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath,${CORVANTA_GCC_MUSL_LIBDIR}")
  endif()
endif()

# As the other cross builds: libraries and headers from the toolchain's root
# only, programs from the host, Boost's headers (CPU-independent) the host's.
set(CORVANTA_HOST_BOOST /usr/include/boost)
# (appended: a build may name further roots, such as its own target libraries)
list(APPEND CMAKE_FIND_ROOT_PATH ${sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and GoogleTest's discovery run every mips test program through this;
# a test's own children reach qemu through binfmt_misc.
if(qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L ${sysroot})
endif()

# What every cross toolchain file shares; the including file sets
# CORVANTA_TRIPLET and CORVANTA_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${CORVANTA_TRIPLET})
set(CMAKE_C_COMPILER ${CORVANTA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CORVANTA_TRIPLET}-g++)

# Libraries and headers come from the toolchain's root only; programs (cmake,
# ccache, python) from the host. Debian has no Boost for the target's root:
# the project adds the host's headers (CPU-independent) through a directory
# that holds nothing else.
set(CORVANTA_HOST_BOOST /usr/include/boost)
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANTA_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and GoogleTest's discovery run every test program through this.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANTA_QEMU} -L /usr/${CORVANTA_TRIPLET})

# 32-bit little-endian MIPS with Debian's cross toolchain (g++-mipsel-linux-gnu).
# Test programs run under qemu-user; the emulator finds the target's C library
# under the toolchain's own root, /usr/mipsel-linux-gnu.
set(CORVANTA_TRIPLET mipsel-linux-gnu)
set(CORVANTA_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)

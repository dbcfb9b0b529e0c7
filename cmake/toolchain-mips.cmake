# 32-bit big-endian MIPS with Debian's cross toolchain (g++-mips-linux-gnu),
# the byte order of OpenWrt's ath79 routers. Test programs run under
# qemu-user; the emulator finds the target's C library under the toolchain's
# own root, /usr/mips-linux-gnu.
set(CORVANTA_TRIPLET mips-linux-gnu)
set(CORVANTA_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)

# 64-bit ARM with Debian's cross toolchain (g++-aarch64-linux-gnu).
# Test programs run under qemu-user; the emulator finds the target's C library
# under the toolchain's own root, /usr/aarch64-linux-gnu.
set(CORVANTA_TRIPLET aarch64-linux-gnu)
set(CORVANTA_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)

#!/usr/bin/env bash
# What the package adds to a router's flash: the executable built with the
# package's own CMake options by the router's toolchain (GCC + libstdc++ +
# musl, make gcc-musl-toolchain), stripped and xz -9e compressed as squashfs
# stores it, for each of the package's link choices:
#   shared: libstdc++ and libgcc_s shared (the libstdcpp and libgcc packages)
#   static: libstdc++ and libgcc inside the executable (the package's default)
# and what the image grows by in all: with the shared choice, also
# libstdc++.so itself on an image that has no other C++ program.
#
# Usage: bench/size.sh [ARCH]     ARCH: mips (ath79, the default) or x86_64
#   GCC_MUSL_CACHE: the toolchains' cache (make's default)
#   SIZE_BUILD: where the builds go (build-size-ARCH)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-mips}
triplet=$arch-linux-musl
prefix=${GCC_MUSL_CACHE:-/var/cache/corvanta/gcc-musl}/$triplet
out=${SIZE_BUILD:-build-size-$arch}
[ -x "$prefix/bin/$triplet-g++" ] ||
    { echo "no $triplet toolchain in $prefix (make gcc-musl-toolchain ARCH=$arch)" >&2; exit 1; }
strip=$prefix/bin/$triplet-strip
sysroot=$prefix/$triplet
source bench/lib.sh

xz_size() { xz -9e -c "$1" | wc -c; }
stripped() { # file -> stripped copy in $out, prints its path
    local copy=$out/$(basename "$1").stripped
    "$strip" --strip-all -o "$copy" "$1"
    echo "$copy"
}
row() { printf '%-34s %10s %10s\n' "$@"; }

mkdir -p "$out"
package_executable "$arch" "$out/shared" CONFIG_CORVANTA_APP_ENTRY_SHARED_LIBSTDCPP=y >/dev/null
package_executable "$arch" "$out/static" >/dev/null

lib=$(stripped "$(readlink -f "$sysroot/lib/libstdc++.so")")
gcc_s=$(stripped "$(readlink -f "$sysroot/lib/libgcc_s.so.1")")
echo "package build for $arch with $prefix (GCC $("$prefix/bin/$triplet-gcc" -dumpversion)), bytes:"
row "" stripped xz-9e
for choice in shared static; do
    exe=$out/$choice/corvanta-app-entry
    needs=$("$prefix/bin/$triplet-readelf" -d "$exe" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
    row "executable, $choice" "$(stat -c %s "$exe")" "$(xz_size "$exe")"
    echo "    needs: $needs"
done
row "libstdc++.so (libstdcpp)" "$(stat -c %s "$lib")" "$(xz_size "$lib")"
row "libgcc_s.so.1 (libgcc)" "$(stat -c %s "$gcc_s")" "$(xz_size "$gcc_s")"
shared_xz=$(xz_size "$out/shared/corvanta-app-entry")
static_xz=$(xz_size "$out/static/corvanta-app-entry")
lib_xz=$(xz_size "$lib")
echo "the image grows by (xz bytes):"
row "static (default)" "" "$static_xz"
row "shared, libstdcpp already there" "" "$shared_xz"
row "shared, libstdcpp added for it" "" "$((shared_xz + lib_xz))"

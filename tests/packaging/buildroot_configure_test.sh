#!/bin/sh
# Configures the project the way OpenWrt's buildroot does (include/cmake.mk:
# a cross build by CMAKE_SYSTEM_NAME, the staging directory as the find root,
# the package Makefile's own CMAKE_OPTIONS) against a staging directory whose
# Boost is of another version than the host's, then checks every compile
# command in compile_commands.json: the staging Boost is the one the compiler
# finds, the host's /usr/include/boost is never named, -Os stays the last
# optimisation level in both build types the buildroot uses, and no compiler
# launcher is added when the buildroot passes an empty one.
#
# usage: buildroot_configure_test.sh CMAKE CXX_COMPILER
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
package="$top/packaging/openwrt/corvanta-app-entry/Makefile"
cmake="$1"
cxx="$2"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The staging directory holds a marker Boost: only the header the configure
# looks for and the version macros the check reads.
staging="$work/staging_dir/target-mips_24kc_musl"
toolchain="$work/staging_dir/toolchain-mips_24kc_gcc-13.3.0_musl"
mkdir -p "$staging/usr/include/boost" "$staging/include" "$staging/usr/lib" "$toolchain"
cat >"$staging/usr/include/boost/version.hpp" <<'HPP'
#define BOOST_VERSION 108600
#define BOOST_LIB_VERSION "1_86"
HPP
# And a marker libuci: the header and the library the configure looks for.
: >"$staging/usr/include/uci.h"
: >"$staging/usr/lib/libuci.so"

# The package's own options, as its Makefile passes them.
options=$("$top/scripts/package-cmake-options")
[ -n "$options" ] || {
	echo "FAIL: no CMAKE_OPTIONS in $package" >&2
	exit 1
}

# configure NAME BUILD_TYPE: cmake.mk's configure step (TARGET_CPPFLAGS name
# the staging directory's include directories too). The host's compiler
# stands in for the target's, so the processor is the host's.
configure() {
	flags="-Os -pipe -fno-caller-saves -fstack-protector -D_FORTIFY_SOURCE=1 -I$staging/usr/include -I$staging/include"
	# shellcheck disable=SC2086
	if ! (cd "$work" && CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="-L$staging/usr/lib" \
		"$cmake" --no-warn-unused-cli -S "$top" -B "$work/$1" -G Ninja \
		-DCMAKE_SYSTEM_NAME=Linux \
		-DCMAKE_SYSTEM_VERSION=1 \
		-DCMAKE_SYSTEM_PROCESSOR="$(uname -m)" \
		-DCMAKE_BUILD_TYPE="$2" \
		-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
		-DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
		-DCMAKE_C_COMPILER_LAUNCHER= \
		-DCMAKE_CXX_COMPILER_LAUNCHER= \
		-DCMAKE_CXX_COMPILER="$cxx" \
		-DCMAKE_FIND_ROOT_PATH="$staging/usr;$toolchain" \
		-DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
		-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
		-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
		-DCMAKE_STRIP=: \
		-DCMAKE_INSTALL_PREFIX=/usr \
		-DCMAKE_PREFIX_PATH="$staging" \
		-DCMAKE_SKIP_RPATH=TRUE \
		-DBUILD_TESTING=OFF \
		$options) >"$work/$1.log" 2>&1; then
		echo "FAIL $1: the configure failed:" >&2
		cat "$work/$1.log" >&2
		failures=$((failures + 1))
		return 1
	fi
}

# check NAME: every compile command finds the staging Boost and keeps -Os.
check() {
	if grep -q ccache "$work/$1/build.ninja"; then
		echo "FAIL $1: a compiler launcher was added to the buildroot's empty one" >&2
		failures=$((failures + 1))
	fi
	if ! /usr/bin/python3 - "$work/$1/compile_commands.json" "$work" <<'PY' >&2; then
import json, os, shlex, subprocess, sys

commands = json.load(open(sys.argv[1]))
work = sys.argv[2]
probe = os.path.join(work, "probe.cpp")
with open(probe, "w") as f:
    f.write("#include <boost/version.hpp>\nmarker BOOST_VERSION\n")
bad = []
if not commands:
    bad.append("no compile commands")
for c in commands:
    name = os.path.relpath(c["file"], c["directory"])
    if "/usr/include/boost" in c["command"] or "boost-include" in c["command"]:
        bad.append(f"{name}: names the host's Boost")
    words = shlex.split(c["command"])
    levels = [w for w in words if w.startswith("-O")]
    if not levels or levels[-1] != "-Os":
        bad.append(f"{name}: optimisation {levels}")
    # The same command preprocessing the probe in place of its source, with
    # no forced include (the precompiled header's would pull in all of Boost).
    out = []
    skip = False
    for w in words:
        if skip:
            skip = False
        elif w in ("-o", "-c", "-MF", "-MT", "-MQ", "-include"):
            skip = True
        elif w in ("-MD", "-MMD") or w == c["file"]:
            pass
        else:
            out.append(w)
    run = subprocess.run(out + ["-E", "-P", probe], cwd=c["directory"],
                         capture_output=True, text=True)
    found = [l for l in run.stdout.splitlines() if l.startswith("marker")]
    if run.returncode != 0 or found != ["marker 108600"]:
        bad.append(f"{name}: Boost found is {found} {run.stderr.strip()[:200]}")
for b in bad[:10]:
    print("  " + b)
if len(bad) > 10:
    print(f"  and {len(bad) - 10} more")
sys.exit(1 if bad else 0)
PY
		echo "FAIL $1: compile commands above" >&2
		failures=$((failures + 1))
	fi
}

# Release is the buildroot's build type; RelWithDebInfo its CONFIG_DEBUG one.
for type in Release RelWithDebInfo; do
	configure "$type" "$type" && check "$type"
done

[ "$failures" = 0 ] || exit 1
echo "buildroot configure: staging Boost, -Os, no launcher"

#!/bin/sh
# Installs the build into a temporary DESTDIR with the prefix /usr, as
# `make install DESTDIR=... PREFIX=/usr` and the OpenWrt buildroot do, and
# checks the whole tree: nothing missing, nothing else, nothing outside the
# prefix. Then runs the OpenWrt package's install recipe on that tree, with
# stand-ins for the buildroot's make files, and checks the package's tree the
# same way: the executable, the init script and UCI file from the package's
# files/ directory, modes as the router needs them, the conffiles present.
#
# usage: install_test.sh BUILD_DIR EXECUTABLE
set -eu

here=$(cd "$(dirname "$0")" && pwd)
package="$here/../../packaging/openwrt/corvanta-app-entry"
files="$package/files"
build="$1"
executable="$2"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest="$work/root"
DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null

# tree DIR WANT NAME: DIR holds exactly the entries of WANT (directories with
# a trailing slash, files with their mode).
tree() {
	got=$(cd "$1" && find . -mindepth 1 \( -type d -printf '%P/\n' \) -o -printf '%m %P\n' | sort)
	want=$(printf '%s\n' "$2" | sort)
	if [ "$got" != "$want" ]; then
		echo "FAIL: $3 tree differs (- expected, + got):" >&2
		printf '%s\n' "$want" >"$work/want"
		printf '%s\n' "$got" | diff -u "$work/want" - >&2 || true
		exit 1
	fi
}

# same SOURCE DIR PATH: PATH under DIR is a copy of SOURCE.
same() {
	cmp -s "$1" "$2/$3" || {
		echo "FAIL: $3 is not $1" >&2
		exit 1
	}
}

# What `cmake --install` puts under the prefix; the package holds it too.
usr_tree="usr/
usr/bin/
755 usr/bin/corvanta-app-entry
usr/share/
usr/share/corvanta/
usr/share/corvanta/apps.d/
usr/share/vuzozerezavu/
usr/share/vuzozerezavu/desktop-apps.d/"
tree "$dest" "$usr_tree" "installed"
same "$executable" "$dest" usr/bin/corvanta-app-entry

# The package, from the installed tree as the buildroot's PKG_INSTALL_DIR.
stand_ins="$here/stand-ins/buildroot"
if ! make -s -C "$package" TOPDIR="$stand_ins" INCLUDE_DIR="$stand_ins" \
	PKG_INSTALL_DIR="$dest" DEST="$work/ipkg" >"$work/make.log" 2>&1; then
	echo "FAIL: the package's install recipe failed:" >&2
	cat "$work/make.log" >&2
	exit 1
fi
ipkg="$work/ipkg/corvanta-app-entry"
tree "$ipkg" "etc/
etc/config/
600 etc/config/corvanta-app-entry
etc/init.d/
755 etc/init.d/corvanta-app-entry
$usr_tree" "package"
same "$executable" "$ipkg" usr/bin/corvanta-app-entry
same "$files/corvanta-app-entry.init" "$ipkg" etc/init.d/corvanta-app-entry
same "$files/corvanta-app-entry.config" "$ipkg" etc/config/corvanta-app-entry
while IFS= read -r conffile; do
	[ -f "$ipkg$conffile" ] || {
		echo "FAIL: conffile $conffile is not in the package" >&2
		exit 1
	}
done <"$work/ipkg/corvanta-app-entry.conffiles"
grep -qx /etc/config/corvanta-app-entry "$work/ipkg/corvanta-app-entry.conffiles" || {
	echo "FAIL: the UCI file is not a conffile" >&2
	exit 1
}
echo "install layout and package as expected"

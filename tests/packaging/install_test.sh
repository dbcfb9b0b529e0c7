#!/bin/sh
# Installs the build into a temporary DESTDIR with the prefix /usr, as
# `make install DESTDIR=... PREFIX=/usr` and the OpenWrt package do, and
# checks the whole tree: nothing missing, nothing else, modes as the router
# needs them, the files the ones of the source tree.
#
# usage: install_test.sh BUILD_DIR EXECUTABLE
set -eu

here=$(cd "$(dirname "$0")" && pwd)
files="$here/../../packaging/openwrt/corvanta-app-entry/files"
build="$1"
executable="$2"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest="$work/root"
DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null

got=$(cd "$dest" && find . -mindepth 1 \( -type d -printf '%P/\n' \) -o -printf '%m %P\n' | sort)
want=$(sort <<'LIST'
etc/
etc/config/
644 etc/config/corvanta-app-entry
etc/init.d/
755 etc/init.d/corvanta-app-entry
usr/
usr/bin/
755 usr/bin/corvanta-app-entry
usr/share/
usr/share/corvanta/
usr/share/corvanta/apps.d/
usr/share/vuzozerezavu/
usr/share/vuzozerezavu/desktop-apps.d/
LIST
)
if [ "$got" != "$want" ]; then
	echo "FAIL: installed tree differs (- expected, + got):" >&2
	printf '%s\n' "$want" >"$work/want"
	printf '%s\n' "$got" | diff -u "$work/want" - >&2 || true
	exit 1
fi

same() {
	cmp -s "$1" "$dest/$2" || {
		echo "FAIL: $2 is not $1" >&2
		exit 1
	}
}
same "$executable" usr/bin/corvanta-app-entry
same "$files/corvanta-app-entry.init" etc/init.d/corvanta-app-entry
same "$files/corvanta-app-entry.config" etc/config/corvanta-app-entry
echo "install layout as expected"

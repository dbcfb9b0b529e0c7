#!/usr/bin/env bash
# The OpenWrt packages on OpenWrt's own LuCI, uhttpd, rpcd, ubusd and procd,
# built from WEB (normally ../shared/openwrt-web beside the clone) into CACHE
# once per version of its sources. The router's root is LuCI's, with the
# packages' files laid over it (the init script, the UCI file, the nginx route,
# the sign-in bridge, the executable) and the test router's own (tests/
# packaging/luci-root: nginx as the web front, an app); luci_inside.py then
# runs inside WEB's namespaces, as root. Exits 77 (skipped) without WEB or
# without root.
#
# usage: luci_tier.sh WEB CACHE EXECUTABLE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
web=$1 cache=$2 executable=$(realpath "$3")

if [ ! -x "$web/setup.sh" ]; then
	echo "luci tier: SKIPPED, no OpenWrt web stack in $web"
	exit 77
fi
if [ "$(id -u)" != 0 ]; then
	echo "luci tier: SKIPPED, it needs root (mount, network and PID namespaces)"
	exit 77
fi

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# One build for each version of the stack's scripts and sources.
stamp=$(cat "$web"/*.sh "$web"/sources/* "$web"/../openwrt-src/*.tar.gz | md5sum)
if [ "$(cat "$cache/stamp" 2>/dev/null)" != "$stamp" ]; then
	rm -rf "$cache/work" "$cache/prefix" "$cache/stamp"
	"$web/setup.sh" "$cache/work" "$cache/prefix" >"$cache/setup.log" 2>&1 ||
		{ tail -n 40 "$cache/setup.log"; exit 1; }
	echo "$stamp" >"$cache/stamp"
fi

run=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$run"' EXIT
pkg=$top/packaging/openwrt
files=$pkg/corvanta-app-entry/files
extra=$run/extra
mkdir -p "$extra/etc/init.d" "$extra/etc/config" "$extra/usr/bin" "$extra/usr/libexec" \
	"$extra/etc/nginx/conf.d"
# Where the packages' Makefiles install them.
install -m 755 "$files/corvanta-app-entry.init" "$extra/etc/init.d/corvanta-app-entry"
install -m 644 "$files/corvanta-app-entry.config" "$extra/etc/config/corvanta-app-entry"
# A link: the sanitizers' build of the executable alone would fill the
# namespace's 128 MB upper layer. Its directory is the current one inside.
ln -s "$executable" "$extra/usr/bin/corvanta-app-entry"
install -m 644 "$files/corvanta-app-entry.locations" "$extra/etc/nginx/conf.d/"
install -m 755 "$files/corvanta-app-entry-nginx.sh" "$extra/usr/libexec/corvanta-app-entry-nginx"
cp -a "$pkg/luci-app-corvanta-app-entry/root/." "$extra/"
# The checks themselves, in the router's root: inside, /tmp is the router's
# own, so a checkout under /tmp is not there.
mkdir -p "$extra/usr/share/corvanta-test"
cp "$here/luci_inside.py" "$top/tests/fixtures/bridge-returns.json" "$extra/usr/share/corvanta-test/"
"$web/mkroot.sh" "$cache/work" "$cache/prefix" "$run/layer" "$extra" "$here/luci-root" >/dev/null

mkdir -p "$run/logs"
cd "$(dirname "$executable")"
if LOGDIR=$run/logs "$web/ns.sh" "$cache/prefix" "$run/layer" \
	"/usr/bin/python3 /usr/share/corvanta-test/luci_inside.py $run/logs \
	 /usr/share/corvanta-test/bridge-returns.json"; then
	exit 0
fi
for log in "$run"/logs/*; do
	echo "--- $(basename "$log") (last lines)"
	tail -n 20 "$log"
done
exit 1

#!/bin/sh
# Points nginx's /apps/ route at the supervisor's listen address: rewrites the
# address of every proxy_pass line in the route's file, and has nginx reload
# it when the file changed. /etc/init.d/corvanta-app-entry runs this with the
# very value it starts the supervisor with, so the two cannot disagree.
#
# usage: corvanta-app-entry-nginx [LISTEN]
#   LISTEN is the supervisor's -listen value; empty means its default.

listen=${1:-127.0.0.1:19290}
locations=${CORVANTA_NGINX_LOCATIONS:-/etc/nginx/conf.d/corvanta-app-entry.locations}
nginx_init=${CORVANTA_NGINX_INIT:-/etc/init.d/nginx}

fail() {
	echo "corvanta-app-entry-nginx: $*" >&2
	logger -t corvanta-app-entry -p daemon.err "nginx route: $*" 2>/dev/null
	exit 1
}

# Nothing to point when the route's file is gone (the package removed, or the
# administrator took the route out).
[ -f "$locations" ] || exit 0

host=${listen%:*}
port=${listen##*:}
[ "$host" != "$listen" ] || fail "listen address '$listen' has no port; $locations left as it is"
case "$port" in
'' | *[!0-9]*) fail "listen address '$listen' has no port number; $locations left as it is" ;;
esac
[ "$port" -ge 1 ] && [ "$port" -le 65535 ] ||
	fail "listen port '$port' is outside 1-65535; $locations left as it is"
# The supervisor listens on every address for an empty or unspecified host;
# nginx reaches it on loopback.
case "$host" in
'' | 0.0.0.0) host=127.0.0.1 ;;
'[::]') host='[::1]' ;;
esac
# A host name, an IPv4 address or a bracketed IPv6 address: nothing that
# could end the nginx directive or the sed expression below.
case "$host" in
*[!]A-Za-z0-9.:[-]*) fail "listen host '$host' is not an address nginx can reach; $locations left as it is" ;;
esac

new="$locations.new"
sed "s#^\([[:space:]]*proxy_pass[[:space:]]\{1,\}http://\)[^/;[:space:]]*#\1$host:$port#" \
	"$locations" >"$new" || {
	rm -f "$new"
	fail "cannot write $new"
}
if cmp -s "$new" "$locations"; then
	rm -f "$new"
	exit 0
fi
mv -f "$new" "$locations" || fail "cannot replace $locations"

# nginx reads the file when it starts or reloads; a stopped nginx stays stopped.
if [ -x "$nginx_init" ] && "$nginx_init" running; then
	"$nginx_init" reload
fi
exit 0

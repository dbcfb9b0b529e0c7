#!/bin/sh
# The nginx package's corvanta-app-entry-nginx under SHELL (dash or busybox,
# for OpenWrt's ash): which proxy_pass address each listen value gives, which
# values it refuses and leaves the route alone, that an administrator's other
# edits stay, and that nginx is reloaded only when the route changed and
# nginx runs. Then that the supervisor's init script hands it the listen
# option it starts the supervisor with.
#
# usage: nginx_route_test.sh SHELL
set -eu

here=$(cd "$(dirname "$0")" && pwd)
files="$here/../../packaging/openwrt/corvanta-app-entry/files"
route="$files/corvanta-app-entry-nginx.sh"
shell="$1"

. "$here/lib.sh"
run_sh_for "$shell"
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# A stand-in of /etc/init.d/nginx: "running" answers as $work/running says,
# every call is recorded.
cat >"$work/nginx-init" <<EOF
#!/bin/sh
echo "\$1" >>"$work/nginx-calls"
[ "\$1" != running ] || [ -e "$work/running" ]
EOF
chmod +x "$work/nginx-init"
export CORVANTA_NGINX_LOCATIONS="$work/corvanta-app-entry.locations"
export CORVANTA_NGINX_INIT="$work/nginx-init"

# point LISTEN: runs the script on a fresh copy of the shipped route.
point() {
	cp "$files/corvanta-app-entry.locations" "$CORVANTA_NGINX_LOCATIONS"
	rm -f "$work/nginx-calls"
	$run_sh "$route" "$@" 2>"$work/err"
}

# upstreams: the addresses of the route's proxy_pass lines, one per line.
upstreams() {
	sed -n 's#^[[:space:]]*proxy_pass http://\([^/;]*\).*#\1#p' "$CORVANTA_NGINX_LOCATIONS"
}

touch "$work/running"
while read -r listen want; do
	[ "$listen" != - ] || listen=
	if ! point "$listen"; then
		fail "'$listen' was refused under $shell: $(cat "$work/err")"
		continue
	fi
	got=$(upstreams | sort -u)
	[ "$got" = "$want" ] || fail "'$listen' gave proxy_pass to '$got', want '$want'"
	[ "$(upstreams | wc -l)" = 2 ] || fail "'$listen' left $(upstreams | wc -l) proxy_pass lines"
	if [ "$want" = 127.0.0.1:19290 ]; then
		calls=
	else
		calls="running reload"
	fi
	[ "$(cat "$work/nginx-calls" 2>/dev/null | xargs)" = "$calls" ] ||
		fail "'$listen': nginx init called with '$(cat "$work/nginx-calls" 2>/dev/null | xargs)', want '$calls'"
done <<'CASES'
- 127.0.0.1:19290
127.0.0.1:19290 127.0.0.1:19290
192.168.1.1:8080 192.168.1.1:8080
:19290 127.0.0.1:19290
0.0.0.0:1 127.0.0.1:1
[::]:8080 [::1]:8080
[::1]:65535 [::1]:65535
localhost:80 localhost:80
CASES

# What nginx could not reach, or what would end the directive: refused, the
# route as it was, nginx left alone.
for listen in 127.0.0.1 127.0.0.1: 127.0.0.1:http 127.0.0.1:0 127.0.0.1:65536 \
	'evil;host:80' 'a#b:80' 'a b:80' 'a/b:80' "a'b:80"; do
	if point "$listen"; then
		fail "'$listen' was taken"
	fi
	grep -q "^corvanta-app-entry-nginx: .*left as it is" "$work/err" ||
		fail "'$listen': no message on standard error: $(cat "$work/err")"
	cmp -s "$files/corvanta-app-entry.locations" "$CORVANTA_NGINX_LOCATIONS" ||
		fail "'$listen' changed the route"
	[ ! -e "$work/nginx-calls" ] || fail "'$listen' called the nginx init script"
done

# An administrator's own changes stay; only the addresses move.
cp "$files/corvanta-app-entry.locations" "$CORVANTA_NGINX_LOCATIONS"
sed -i 's/proxy_read_timeout 1h/proxy_read_timeout 10m/' "$CORVANTA_NGINX_LOCATIONS"
$run_sh "$route" 10.0.0.1:81 2>"$work/err" || fail "10.0.0.1:81 refused: $(cat "$work/err")"
sed 's#http://10.0.0.1:81/#http://127.0.0.1:19290/#; s/proxy_read_timeout 10m/proxy_read_timeout 1h/' \
	"$CORVANTA_NGINX_LOCATIONS" | cmp -s - "$files/corvanta-app-entry.locations" ||
	fail "the route differs in more than its addresses after an edit"
[ ! -e "$CORVANTA_NGINX_LOCATIONS.new" ] || fail "the temporary copy was left behind"

# A stopped nginx stays stopped; without the route nothing happens.
rm "$work/running"
point 10.0.0.1:81 || fail "10.0.0.1:81 refused with nginx stopped"
[ "$(xargs <"$work/nginx-calls")" = running ] || fail "nginx stopped: called with '$(xargs <"$work/nginx-calls")'"
rm -f "$CORVANTA_NGINX_LOCATIONS" "$work/nginx-calls"
$run_sh "$route" 10.0.0.1:81 || fail "no route: the script failed"
[ ! -e "$CORVANTA_NGINX_LOCATIONS" ] && [ ! -e "$work/nginx-calls" ] ||
	fail "no route: the script wrote a route or called nginx"

# The init script hands it the listen option of the section it starts the
# supervisor from (empty when unset: the supervisor's default then).
sed "s#^NGINX_ROUTE=.*#NGINX_ROUTE=$work/hook#" "$files/corvanta-app-entry.init" >"$work/init"
printf '#!/bin/sh\necho "hook [$*]" >&2\n' >"$work/hook"
chmod +x "$work/hook"
grep -q "^NGINX_ROUTE=/usr/libexec/corvanta-app-entry-nginx$" "$files/corvanta-app-entry.init" ||
	fail "the init script does not run /usr/libexec/corvanta-app-entry-nginx"
mkdir "$work/uci"
for config in "listen '192.168.1.1:8080'" "listen ''" ""; do
	printf "config supervisor 'main'\n%s\n" "${config:+	option $config}" >"$work/uci/corvanta-app-entry"
	UCI_CONFIG_DIR="$work/uci" $run_sh "$here/stand-ins/rc.common" "$work/init" start \
		>"$work/out" 2>"$work/err" || fail "init start failed: $(cat "$work/err")"
	want=$(sed -n "s/^ *-listen=//p" "$work/out")
	[ "$(cat "$work/err")" = "hook [$want]" ] ||
		fail "with '$config' the hook got '$(cat "$work/err")', want 'hook [$want]'"
done

[ "$failures" = 0 ] || exit 1
echo "nginx route script under $shell: all cases as expected"

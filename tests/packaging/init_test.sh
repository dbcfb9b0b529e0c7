#!/bin/sh
# Runs the OpenWrt init script under SHELL (dash or busybox, for OpenWrt's
# ash) with stand-ins for rc.common, the UCI helpers and procd, and compares
# what it hands to procd with the expected instance: for the shipped
# configuration, a customised one and a disabled one. The default command
# line is then given to the built executable, with -h after it, to show that
# the supervisor accepts every option and value as written.
#
# usage: init_test.sh SHELL EXECUTABLE
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
files="$top/packaging/openwrt/corvanta-app-entry/files"
init="$files/corvanta-app-entry.init"
shell="$1"
executable="$2"

case "$shell" in
busybox) run_sh="busybox sh" ;;
*) run_sh="$shell" ;;
esac
command -v "${run_sh%% *}" >/dev/null || {
	echo "$shell is not installed (make test-deps)" >&2
	exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME CONFIG_FILE EXPECTED: the instance and triggers for that UCI file.
check() {
	mkdir -p "$work/$1"
	cp "$2" "$work/$1/corvanta-app-entry"
	if ! UCI_CONFIG_DIR="$work/$1" $run_sh "$here/stand-ins/rc.common" "$init" start \
		>"$work/$1.out" 2>"$work/$1.err"; then
		echo "FAIL $1: the init script failed under $shell:" >&2
		cat "$work/$1.err" >&2
		failures=$((failures + 1))
		return
	fi
	printf '%s\n' "$3" >"$work/$1.want"
	if ! diff -u "$work/$1.want" "$work/$1.out" >&2 || [ -s "$work/$1.err" ]; then
		echo "FAIL $1 under $shell (diff above: - expected, + got)" >&2
		cat "$work/$1.err" >&2
		failures=$((failures + 1))
	fi
}

if [ "$(head -n 1 "$init")" != "#!/bin/sh /etc/rc.common" ]; then
	echo "FAIL: the init script does not start with '#!/bin/sh /etc/rc.common'" >&2
	failures=$((failures + 1))
fi
for var in START=95 STOP=10 USE_PROCD=1; do
	grep -qx "$var" "$init" || {
		echo "FAIL: the init script does not set $var" >&2
		failures=$((failures + 1))
	}
done

common_params='respawn
  3600
  5
  5
stdout
  1
stderr
  1
term_timeout
  10'

default_command='/usr/bin/corvanta-app-entry
supervisor
-listen=127.0.0.1:19290
-primary=/usr/bin/corvanta-full
-primary-enabled=true
-fallback=/usr/bin/corvanta-app-entry
-fallback-arg=gateway
-fallback-arg=-base-path=/apps/
-fallback-arg=-registration-dirs=/usr/share/corvanta/apps.d:/usr/share/vuzozerezavu/desktop-apps.d
-state-file=/var/run/corvanta-app-entry/state.json
-ready-timeout=1m15s
-max-primary-failures=3
-crash-window=1m0s'

check default "$files/corvanta-app-entry.config" "instance
command
$(printf '%s\n' "$default_command" | sed 's/^/  /')
$common_params
reload_trigger corvanta-app-entry"

# Lists with spaces and quotes, options in another order, a boolean written
# as a word, empty options that keep the supervisor's defaults, an unknown
# option and an anonymous section that are ignored.
cat >"$work/custom.config" <<'EOF'
config supervisor 'main'
	option crash_window '5m'
	list primary_arg '--config=/etc/corvanta full.json'
	list primary_arg ''
	list primary_arg 'it'\''s'
	option primary "/opt/full service/bin/full"
	option listen '192.168.1.1:8080'
	option primary_enabled 'no'
	option fallback ''
	option state_file ''
	list fallback_arg 'gateway'
	list fallback_arg '-base-path=/my apps/'
	list fallback_arg '-registration-dirs=/etc/apps.d:/tmp/more apps.d'
	option ready_timeout '30s'
	option max_primary_failures '0x10'
	option unknown 'ignored'

config other
	option listen '10.0.0.1:1'
EOF
check custom "$work/custom.config" "instance
command
  /usr/bin/corvanta-app-entry
  supervisor
  -listen=192.168.1.1:8080
  -primary=/opt/full service/bin/full
  -primary-arg=--config=/etc/corvanta full.json
  -primary-arg=
  -primary-arg=it's
  -primary-enabled=false
  -fallback-arg=gateway
  -fallback-arg=-base-path=/my apps/
  -fallback-arg=-registration-dirs=/etc/apps.d:/tmp/more apps.d
  -ready-timeout=30s
  -max-primary-failures=0x10
  -crash-window=5m
$common_params
reload_trigger corvanta-app-entry"

# Only the section 'main' counts; with every option left out the supervisor
# runs on its own defaults.
cat >"$work/bare.config" <<'EOF'
config supervisor 'main'
EOF
check bare "$work/bare.config" "instance
command
  /usr/bin/corvanta-app-entry
  supervisor
  -primary-enabled=true
$common_params
reload_trigger corvanta-app-entry"

# Disabled: no instance, but the reload trigger stays, so enabling it through
# UCI starts the service.
sed "s/option enabled '1'/option enabled '0'/" "$files/corvanta-app-entry.config" >"$work/disabled.config"
grep -q "option enabled '0'" "$work/disabled.config"
check disabled "$work/disabled.config" "reload_trigger corvanta-app-entry"

# The supervisor's own parser reads the default command line up to the -h
# that follows it; a misspelt option or a bad value fails before that.
set -- $(printf '%s\n' "$default_command" | sed 1d)
if ! timeout 20 "$executable" "$@" -h >"$work/help.out" 2>"$work/help.err"; then :; fi
if [ "$(tail -n 1 "$work/help.err")" != "flag: help requested" ] || grep -q -e 'not defined' -e invalid "$work/help.err"; then
	echo "FAIL: the supervisor does not accept the default command line:" >&2
	cat "$work/help.err" >&2
	failures=$((failures + 1))
fi

[ "$failures" = 0 ] || exit 1
echo "init script under $shell: all cases as expected"

#!/bin/sh
# Runs the OpenWrt init script under SHELL (dash or busybox, for OpenWrt's
# ash) with stand-ins for rc.common, the UCI helpers and procd, and compares
# what it hands to procd with the expected instance: for the shipped
# configuration, customised ones and a disabled one. The customised command
# lines are then given to the built executable, with -h after them, to show
# that the supervisor and the gateway accept every option and value as
# written. Last, reload: what the reload trigger does through reload_config
# and a reload by hand, with procd's part played by the stand-in.
#
# usage: init_test.sh SHELL EXECUTABLE
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
files="$top/packaging/openwrt/corvanta-app-entry/files"
init="$files/corvanta-app-entry.init"
shell="$1"
executable="$2"

. "$here/lib.sh"
run_sh_for "$shell"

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

# The shipped file sets nothing but enabled: the supervisor runs on its own
# defaults.
check default "$files/corvanta-app-entry.config" "instance
command
  /usr/bin/corvanta-app-entry
  supervisor
$common_params
reload_trigger corvanta-app-entry"

# Every supervisor option: lists with spaces and quotes, options in another
# order, a boolean written as a word, empty options that keep the
# supervisor's defaults, gateway options left unused by the fallback's own
# arguments, an unknown option and an anonymous section that are ignored.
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
	option base_path '/unused/'
	list registration_dir '/unused'
	option ready_timeout '30s'
	option max_primary_failures '16'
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
  -ready-timeout=30s
  -max-primary-failures=16
  -crash-window=5m
$common_params
reload_trigger corvanta-app-entry"

# The gateway's options, for this program as the fallback: the registration
# directories joined as the gateway reads them, empty entries left out.
cat >"$work/gateway.config" <<'EOF'
config supervisor 'main'
	option primary_enabled '1'
	option base_path '/desk top/'
	list registration_dir '/etc/corvanta/apps.d'
	list registration_dir ''
	list registration_dir '/mnt/usb stick/apps.d'
EOF
check gateway "$work/gateway.config" "instance
command
  /usr/bin/corvanta-app-entry
  supervisor
  -primary-enabled=true
  -fallback-arg=gateway
  -fallback-arg=-base-path=/desk top/
  -fallback-arg=-registration-dirs=/etc/corvanta/apps.d:/mnt/usb stick/apps.d
$common_params
reload_trigger corvanta-app-entry"

# Registration directories alone keep the gateway's base path.
cat >"$work/dirs.config" <<'EOF'
config supervisor 'main'
	list registration_dir '/etc/corvanta/apps.d'
EOF
check dirs "$work/dirs.config" "instance
command
  /usr/bin/corvanta-app-entry
  supervisor
  -fallback-arg=gateway
  -fallback-arg=-registration-dirs=/etc/corvanta/apps.d
$common_params
reload_trigger corvanta-app-entry"

# Another fallback program leaves the gateway's options unused.
cat >"$work/other.config" <<'EOF'
config supervisor 'main'
	option fallback '/usr/bin/other'
	option base_path '/unused/'
EOF
check other "$work/other.config" "instance
command
  /usr/bin/corvanta-app-entry
  supervisor
  -fallback=/usr/bin/other
$common_params
reload_trigger corvanta-app-entry"

# Disabled: no instance, but the reload trigger stays, so enabling it through
# UCI starts the service.
sed "s/option enabled '1'/option enabled '0'/" "$files/corvanta-app-entry.config" >"$work/disabled.config"
grep -q "option enabled '0'" "$work/disabled.config"
check disabled "$work/disabled.config" "reload_trigger corvanta-app-entry"

# accepts NAME WORDS_FILE: the built executable reads the words (one per
# line) up to the -h that follows them; a misspelt option or a bad value
# fails before that.
accepts() {
	name="$1"
	words="$2"
	set --
	while IFS= read -r word; do
		set -- "$@" "$word"
	done <"$words"
	if ! timeout 20 "$executable" "$@" -h >"$work/$name.help.out" 2>"$work/$name.help.err"; then :; fi
	if [ "$(tail -n 1 "$work/$name.help.err")" != "flag: help requested" ] ||
		grep -q -e 'not defined' -e invalid "$work/$name.help.err"; then
		echo "FAIL $name: the executable does not accept the command line:" >&2
		cat "$work/$name.help.err" >&2
		failures=$((failures + 1))
	fi
}
# The supervisor's words after the program; the gateway's, from the
# fallback's arguments.
sed -n '/^command$/,/^[^ ]/s/^  //p' "$work/custom.out" | sed 1d >"$work/supervisor.words"
accepts supervisor "$work/supervisor.words"
sed -n 's/^  -fallback-arg=//p' "$work/gateway.out" >"$work/gateway.words"
accepts gateway "$work/gateway.words"

# Reload as it works on a router, procd played by the stand-in: a change to
# this configuration reaches the service through reload_config (or a reload
# run by hand), and procd restarts the supervisor only when its command line
# changed; a change to another configuration leaves it alone.
reload_dir="$work/reload"
mkdir -p "$reload_dir/config" "$reload_dir/procd"
cp "$files/corvanta-app-entry.config" "$reload_dir/config/corvanta-app-entry"
printf "config interface 'lan'\n\toption proto 'static'\n" >"$reload_dir/config/network"
# main_set OPTION VALUE: the option in the section 'main', as `uci set` and
# `uci commit` leave it.
main_set() {
	sed -i -e "/^[[:space:]]*option $1 /d" -e "/^config supervisor 'main'/a\\
	option $1 '$2'" "$reload_dir/config/corvanta-app-entry"
}
rc() {
	UCI_CONFIG_DIR="$reload_dir/config" PROCD_STATE_DIR="$reload_dir/procd" \
		$run_sh "$here/stand-ins/rc.common" "$init" "$1"
}
reload_config() {
	UCI_CONFIG_DIR="$reload_dir/config" PROCD_STATE_DIR="$reload_dir/procd" RC_SHELL="$run_sh" \
		sh "$here/stand-ins/reload_config"
}
{
	rc start
	reload_config
	echo "	option proto 'dhcp'" >>"$reload_dir/config/network"
	reload_config
	main_set listen 192.168.1.1:8080
	reload_config
	reload_config
	rc reload
	main_set enabled 0
	reload_config
	main_set enabled 1
	reload_config
} >/dev/null 2>"$work/reload.err"
cat >"$work/reload.want" <<'EOF'
started: /usr/bin/corvanta-app-entry supervisor
restarted: /usr/bin/corvanta-app-entry supervisor -listen=192.168.1.1:8080
unchanged: /usr/bin/corvanta-app-entry supervisor -listen=192.168.1.1:8080
stopped
started: /usr/bin/corvanta-app-entry supervisor -listen=192.168.1.1:8080
EOF
if ! diff -u "$work/reload.want" "$reload_dir/procd/log" >&2 || [ -s "$work/reload.err" ]; then
	echo "FAIL reload under $shell (diff above: - expected, + got)" >&2
	cat "$work/reload.err" >&2
	failures=$((failures + 1))
fi

[ "$failures" = 0 ] || exit 1
echo "init script under $shell: all cases as expected"

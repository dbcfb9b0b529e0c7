# Stand-in for OpenWrt's /lib/functions.sh: the UCI helpers an init script
# uses, keeping values where the real ones do (CONFIG_<section>_<option>,
# lists as _ITEM<n> and _LENGTH).
#
# config_load reads $UCI_CONFIG_DIR/<package> (default /etc/config) as shell,
# the way OpenWrt itself evaluates `uci export`: the file format's `config`,
# `option` and `list` lines are calls of the functions below, and its quoting
# is the shell's. Malformed lines end the run, so a broken file fails the test.

uci_fail() {
	echo "$UCI_FILE: $*" >&2
	exit 1
}

uci_check_name() {
	case "$1" in
	'' | *[!A-Za-z0-9_]*) uci_fail "bad $2 name '$1'" ;;
	esac
}

config_load() {
	UCI_FILE="${UCI_CONFIG_DIR:-/etc/config}/$1"
	[ -r "$UCI_FILE" ] || uci_fail "not readable"
	CONFIG_SECTION=
	CONFIG_ANONYMOUS=0
	. "$UCI_FILE"
}

package() {
	[ "$#" = 1 ] || uci_fail "bad package line: $*"
}

config() {
	[ "$#" = 1 ] || [ "$#" = 2 ] || uci_fail "bad config line: $*"
	local name="$2"
	if [ -z "$name" ]; then
		CONFIG_ANONYMOUS=$((CONFIG_ANONYMOUS + 1))
		name="cfg$CONFIG_ANONYMOUS"
	fi
	uci_check_name "$name" section
	CONFIG_SECTION="$name"
	eval "CONFIG_${name}_TYPE=\$1"
}

option() {
	[ "$#" = 2 ] || uci_fail "bad option line: $*"
	[ -n "$CONFIG_SECTION" ] || uci_fail "option $1 outside a section"
	uci_check_name "$1" option
	eval "CONFIG_${CONFIG_SECTION}_$1=\$2"
}

list() {
	[ "$#" = 2 ] || uci_fail "bad list line: $*"
	[ -n "$CONFIG_SECTION" ] || uci_fail "list $1 outside a section"
	uci_check_name "$1" list
	local var="CONFIG_${CONFIG_SECTION}_$1" len
	eval "len=\$((\${${var}_LENGTH:-0} + 1))"
	eval "${var}_ITEM$len=\$2"
	eval "${var}_LENGTH=$len"
	# As in OpenWrt, the option itself reads as the items joined by spaces.
	eval "$var=\"\${$var:+\$$var }\$2\""
}

# config_get VAR SECTION OPTION [DEFAULT]
config_get() {
	eval "$1=\"\${CONFIG_$2_$3:-\$4}\""
}

# config_get_bool VAR SECTION OPTION [DEFAULT]
config_get_bool() {
	local _tmp
	config_get _tmp "$2" "$3" "$4"
	case "$_tmp" in
	1 | on | true | yes | enabled) _tmp=1 ;;
	0 | off | false | no | disabled) _tmp=0 ;;
	*) _tmp="$4" ;;
	esac
	eval "$1=\$_tmp"
}

# config_list_foreach SECTION OPTION FUNCTION [ARGS...]: FUNCTION ITEM ARGS...
config_list_foreach() {
	local section="$1" option="$2" function="$3" len c=1 val
	shift 3
	config_get len "$section" "${option}_LENGTH"
	[ -n "$len" ] || return 0
	while [ "$c" -le "$len" ]; do
		config_get val "$section" "${option}_ITEM$c"
		"$function" "$val" "$@"
		c=$((c + 1))
	done
}

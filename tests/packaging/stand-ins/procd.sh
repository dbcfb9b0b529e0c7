# Stand-in for OpenWrt's /lib/functions/procd.sh: instead of sending the
# service to procd, prints what procd would receive, one parameter per line
# followed by its words, one per line after two spaces.

procd_open_instance() {
	[ -z "$PROCD_INSTANCE" ] || { echo "instance opened twice" >&2; exit 1; }
	PROCD_INSTANCE=1
	PROCD_PARAMS=
	echo "instance${1:+ $1}"
}

# procd_set_param TYPE WORDS...: replaces the parameter's words.
procd_set_param() {
	[ -n "$PROCD_INSTANCE" ] || { echo "procd_set_param outside an instance" >&2; exit 1; }
	local type="$1"
	shift
	case " $PROCD_PARAMS " in
	*" $type "*) ;;
	*) PROCD_PARAMS="$PROCD_PARAMS $type" ;;
	esac
	eval "PROCD_PARAM_$type="
	procd_append_param "$type" "$@"
}

# procd_append_param TYPE WORDS...: adds words to the parameter.
procd_append_param() {
	[ -n "$PROCD_INSTANCE" ] || { echo "procd_append_param outside an instance" >&2; exit 1; }
	local type="$1" word
	shift
	case " $PROCD_PARAMS " in
	*" $type "*) ;;
	*) PROCD_PARAMS="$PROCD_PARAMS $type" ;;
	esac
	for word in "$@"; do
		eval "PROCD_PARAM_$type=\"\$PROCD_PARAM_$type  \$word
\""
	done
}

procd_close_instance() {
	[ -n "$PROCD_INSTANCE" ] || { echo "procd_close_instance without an instance" >&2; exit 1; }
	local type
	for type in $PROCD_PARAMS; do
		echo "$type"
		eval "printf '%s' \"\$PROCD_PARAM_$type\""
	done
	PROCD_INSTANCE=
}

procd_add_reload_trigger() {
	echo "reload_trigger $*"
}

# Stand-in for OpenWrt's /lib/functions/procd.sh: prints what procd would
# receive, one parameter per line followed by its words, one per line after
# two spaces, then the service's triggers.
#
# With PROCD_STATE_DIR set it also plays procd's part, keeping each service
# there between runs: a service handed over again restarts its instance only
# when the instance differs from the running one, and stops it when it has
# none. What procd did goes to PROCD_STATE_DIR/log, one line each:
# "started: COMMAND", "restarted: COMMAND", "unchanged: COMMAND", "stopped".
# The service's reload triggers are kept for the reload_config stand-in.
# The luci tier (luci_inside.py) holds OpenWrt's own procd to the same
# sequence: started, restarted on a changed command line only, stopped
# without an instance, started again.

procd_open_service() {
	PROCD_SERVICE="$1"
	PROCD_SCRIPT="$2"
	PROCD_INSTANCES=
	PROCD_COMMAND=
	PROCD_TRIGGERS=
}

procd_open_instance() {
	[ -n "$PROCD_SERVICE" ] || { echo "instance outside a service" >&2; exit 1; }
	[ -z "$PROCD_INSTANCE" ] || { echo "instance opened twice" >&2; exit 1; }
	PROCD_INSTANCE=1
	PROCD_PARAMS=
	PROCD_TEXT="instance${1:+ $1}
"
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
	local type value
	for type in $PROCD_PARAMS; do
		eval "value=\$PROCD_PARAM_$type"
		PROCD_TEXT="$PROCD_TEXT$type
$value"
	done
	printf '%s' "$PROCD_TEXT"
	PROCD_INSTANCES="$PROCD_INSTANCES$PROCD_TEXT"
	PROCD_COMMAND=$(printf '%s' "$PROCD_PARAM_command" | sed 's/^  //' | tr '\n' ' ' | sed 's/ $//')
	PROCD_INSTANCE=
}

procd_add_reload_trigger() {
	local config
	for config in "$@"; do
		echo "reload_trigger $config"
		PROCD_TRIGGERS="$PROCD_TRIGGERS$config
"
	done
}

# procd_close_service METHOD: gathers the triggers and hands procd the service.
procd_close_service() {
	[ -z "$PROCD_INSTANCE" ] || { echo "instance left open" >&2; exit 1; }
	service_triggers
	[ -n "$PROCD_STATE_DIR" ] || return 0
	local state="$PROCD_STATE_DIR/$PROCD_SERVICE" running=
	[ -f "$state.instances" ] && running=$(cat "$state.instances")
	if [ -z "$PROCD_INSTANCES" ]; then
		[ -n "$running" ] && echo stopped >>"$PROCD_STATE_DIR/log"
	elif [ -z "$running" ]; then
		echo "started: $PROCD_COMMAND" >>"$PROCD_STATE_DIR/log"
	elif [ "$running" != "$(printf '%s' "$PROCD_INSTANCES")" ]; then
		echo "restarted: $PROCD_COMMAND" >>"$PROCD_STATE_DIR/log"
	else
		echo "unchanged: $PROCD_COMMAND" >>"$PROCD_STATE_DIR/log"
	fi
	printf '%s' "$PROCD_INSTANCES" >"$state.instances"
	printf '%s' "$PROCD_TRIGGERS" >"$state.triggers"
	printf '%s\n' "$PROCD_SCRIPT" >"$state.script"
}

procd_kill() {
	[ -n "$PROCD_STATE_DIR" ] || return 0
	local state="$PROCD_STATE_DIR/$1"
	if [ -s "$state.instances" ]; then
		echo stopped >>"$PROCD_STATE_DIR/log"
	fi
	: >"$state.instances"
}

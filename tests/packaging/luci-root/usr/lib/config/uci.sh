# The UCI loader that OpenWrt's /lib/functions.sh sources, for the test
# router: the real uci's export of a configuration, read as shell by the
# package, config, option and list functions of functions.sh.
uci_load() {
	local data
	export -n CONFIG_SECTIONS= CONFIG_NUM_SECTIONS=0 CONFIG_SECTION=
	data=$(uci ${UCI_CONFIG_DIR:+-c "$UCI_CONFIG_DIR"} -S -n export "$1" 2>/dev/null) || return 1
	[ -z "$data" ] || eval "$data"
	config_cb
}

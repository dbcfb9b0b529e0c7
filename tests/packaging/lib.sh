# Shared by the packaging tests (sourced): the router's shell to run scripts
# under, and a scratch directory that goes away on exit.

# run_sh_for SHELL: sets run_sh to the command that runs a script under
# SHELL ("dash", or "busybox" for busybox's ash, the router's shell).
run_sh_for() {
	case "$1" in
	busybox) run_sh="busybox sh" ;;
	*) run_sh="$1" ;;
	esac
	command -v "${run_sh%% *}" >/dev/null || {
		echo "$1 is not installed (make test-deps)" >&2
		exit 1
	}
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

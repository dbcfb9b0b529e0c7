# Shared by the benchmark scripts (sourced): a temp dir and background
# processes that go away on exit, free ports, waiting for a listener, and
# resident memory. Callers append the PIDs they start to `pids`.

need_binary() {
    [ -x "$1" ] || { echo "no binary at $1 (make build first)" >&2; exit 1; }
}

# wrk and nginx for the side-by-side runs; sets NGINX.
need_wrk_and_nginx() {
    command -v wrk >/dev/null || { echo "wrk missing (make bench-deps)" >&2; exit 1; }
    NGINX=$(command -v nginx || echo /usr/sbin/nginx)
    [ -x "$NGINX" ] || { echo "nginx missing (make bench-deps)" >&2; exit 1; }
}

tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# A port that was free a moment ago.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The median of the numbers on standard input, one per line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

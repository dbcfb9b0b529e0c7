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

# Waits up to SECONDS (default 5) for something to listen on PORT.
wait_port() { # port [seconds]
    for _ in $(seq $((${2:-5} * 20))); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

# Starts nginx in DIR listening as its http BODY says (servers, upstreams)
# and waits for PORT: WORKERS processes, no access log, keep-alive without a
# request cap, temp files under DIR.
start_nginx() { # dir port workers body
    mkdir -p "$1"
    local user_line=""
    [ "$(id -u)" = 0 ] && user_line="user root;"
    cat >"$1/nginx.conf" <<CONF
$user_line
worker_processes $3;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 65s;
    client_body_temp_path $1/body;
    proxy_temp_path $1/proxy;
    fastcgi_temp_path $1/fastcgi;
    uwsgi_temp_path $1/uwsgi;
    scgi_temp_path $1/scgi;
    $4
}
CONF
    "$NGINX" -p "$1" -e "$1/error.log" -c "$1/nginx.conf" &
    pids+=($!)
    wait_port "$2"
}

# A module app's manifest, about 250 bytes as a desktop app's is, whose API
# goes to a backend on 127.0.0.1:PORT.
write_manifest() { # file id name static-root backend-port auth-mode
    cat >"$1" <<JSON
{
  "schemaVersion": 1,
  "id": "$2",
  "name": "$3",
  "staticRoot": "$4",
  "desktop": {"mode": "module", "entry": "index.html"},
  "auth": {"mode": "$6"},
  "backend": {"type": "http", "host": "127.0.0.1", "defaultPort": $5,
              "pathMode": "strip-public-base"},
  "window": {"width": 800, "height": 600}
}
JSON
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# CPU time a process has used (user + system), in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
# The same with its waited-for children's included.
all_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13 + $14 + $15}'; }

# Instructions valgrind counts in one run of PROGRAM (user space, children
# left out).
count_instructions() { # program [args...]
    local out
    out=$(mktemp -p "$tmp" cachegrind.XXXXXX)
    valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file="$out" "$@" 2>"$out.log"
    awk '/^summary:/ {print $2}' "$out"
}

# The median of the numbers on standard input, one per line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The executable as the OpenWrt package builds it, with the router's toolchain
# (scripts/gcc-musl-configure's arguments); prints its path.
package_executable() { # arch dir [host-run] [VAR=VALUE...]
    local dir=$2
    scripts/gcc-musl-configure "$@"
    cmake --build "$dir" -j "${JOBS:-4}" --target corvanta-app-entry >"$dir/build.log" 2>&1 ||
        { tail -30 "$dir/build.log" >&2; exit 1; }
    echo "$dir/corvanta-app-entry"
}

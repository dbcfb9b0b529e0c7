#!/usr/bin/env bash
# Instructions and system calls per request, counted rather than timed: the
# figures hold on a busy machine. Each server runs under valgrind's
# cachegrind (user-space instructions) and, separately, under strace (system
# calls, every thread, children left out); one client sends N1 and then, in
# a second run, N2 requests on one keep-alive connection, so start-up and
# shut-down cancel out: per request = (count(N2) - count(N1)) / (N2 - N1).
# nginx does the same work in the same run where it can.
#
# Usage: bench/instructions.sh [build-dir]    (make bench)
#        ROWS=REGEX bench/instructions.sh ...  counts only the rows it matches
set -euo pipefail

BUILD=${1:-build}
BIN=$(realpath -m "$BUILD/corvanta-app-entry")
N1=${N1:-100}
N2=${N2:-600}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

source "$(dirname "$0")/lib.sh"
need_binary "$BIN"
need_wrk_and_nginx
for t in valgrind strace; do
    command -v "$t" >/dev/null || { echo "$t missing (make bench-deps)" >&2; exit 1; }
done

# The files both servers serve, and the backend's large answer: an app's
# script bundle.
mkdir -p "$tmp/www/apps/bench" "$tmp/static" "$tmp/backend-files"
printf '{"status":"healthy","worker":"gateway"}' >"$tmp/www/healthz"
head -c 4096 /dev/zero | tr '\0' 'x' >"$tmp/static/page.txt"
head -c 1048576 /dev/zero | tr '\0' 'x' >"$tmp/static/bundle.js"
cp "$tmp/static/page.txt" "$tmp/static/bundle.js" "$tmp/www/apps/bench/"
cp "$tmp/static/bundle.js" "$tmp/backend-files/bundle.js"

# The backend, not measured: a short answer and a 1 MiB one for the proxied
# rows.
bport=$(free_port)
start_nginx "$tmp/backend" "$bport" 1 "server {
        listen 127.0.0.1:$bport;
        sendfile on;
        location = /api/small { default_type text/plain; return 200 'hello from the backend'; }
        location = /api/bundle.js { default_type text/javascript; alias $tmp/backend-files/bundle.js; }
    }"

# A registration directory with COUNT apps; the first is "bench", the others
# "app2" ...
registration() { # dir count auth-mode
    mkdir -p "$1"
    local i id
    for i in $(seq "$2"); do
        id=bench
        [ "$i" = 1 ] || id=app$i
        write_manifest "$1/$id.json" "$id" "Bench $i" "$tmp/static" "$bport" "$3"
    done
}
registration "$tmp/one" 1 passthrough
registration "$tmp/ten" 10 passthrough
registration "$tmp/checked" 10 default

# The client: COUNT requests for PATH on one connection, each answer read
# whole and its status checked.
cat >"$tmp/client.py" <<'PY'
import http.client, sys
port, path, count, status = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
headers = {"Accept": "text/html", "Cookie": "corvanta_openwrt_sid=demo-session"}
c = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(count):
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    r.read()
    if r.status != status:
        sys.exit(f"{path}: status {r.status}, want {status}")
PY

# The command line of one server: gateway REGDIR, or nginx.
server_cmd() { # port kind regdir
    if [ "$2" = gateway ]; then
        echo "$BIN gateway -listen 127.0.0.1:$1 -registration-dirs $3"
    else
        local dir="$tmp/nginx-$1" user_line=""
        mkdir -p "$dir"
        [ "$(id -u)" = 0 ] && user_line="user root;"
        cat >"$dir/nginx.conf" <<CONF
$user_line
master_process off;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    # As routers configure it: file bodies go to the kernel.
    sendfile on;
    keepalive_requests 1000000;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    upstream backend { server 127.0.0.1:$bport; keepalive 8; }
    server {
        listen 127.0.0.1:$1;
        root $tmp/www;
        location = /healthz { default_type application/json; }
        location /apps/bench/api/ {
            proxy_pass http://backend/api/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
}
CONF
        echo "$NGINX -p $dir -e $dir/error.log -c $dir/nginx.conf"
    fi
}

# Instructions of one run of COUNT requests: cachegrind's total.
instructions() { # kind regdir path status count
    local port out pid
    port=$(free_port)
    out="$tmp/cg.$port"
    # shellcheck disable=SC2046
    PATH="$ROOT/examples/bin:$PATH" valgrind --tool=cachegrind --cache-sim=no \
        --cachegrind-out-file="$out" $(server_cmd "$port" "$1" "$2") 2>"$tmp/valgrind.log" &
    pid=$!
    wait_port "$port" 60  # slow to start under valgrind
    local ok=1
    /usr/bin/python3 "$tmp/client.py" "$port" "$3" "$5" "$4" 2>/dev/null || ok=0
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    if [ "$ok" = 0 ]; then
        # valgrind 3.19 does not know pidfd_open, with which the gateway
        # watches its children: a row that starts `ubus` cannot be counted.
        grep -q 'unhandled .* syscall: 434' "$tmp/valgrind.log" && { echo nopidfd; return; }
        exit 1
    fi
    awk '/^summary:/ {print $2}' "$out"
}

# System calls of one run of COUNT requests, the server's own threads only:
# strace writes one file per thread or process; the children's are left out.
syscalls() { # kind regdir path status count
    local port dir pid server tasks
    port=$(free_port)
    dir="$tmp/st.$port"
    mkdir -p "$dir"
    # shellcheck disable=SC2046
    PATH="$ROOT/examples/bin:$PATH" strace -f -ff -o "$dir/t" $(server_cmd "$port" "$1" "$2") \
        2>/dev/null &
    pid=$!
    wait_port "$port" 60  # slow to start under valgrind
    server=$(pgrep -P "$pid" | head -1)
    /usr/bin/python3 "$tmp/client.py" "$port" "$3" "$5" "$4"
    tasks=$(ls "/proc/$server/task")
    # strace does not end on SIGTERM; its child does, and strace follows.
    kill -TERM "$server"
    wait "$pid" 2>/dev/null || true
    local total=0 t n
    for t in $tasks; do
        [ -f "$dir/t.$t" ] || continue
        n=$(grep -cv -e '^---' -e '^+++' -e '<\.\.\. .* resumed>' "$dir/t.$t" || true)
        total=$((total + n))
    done
    echo "$total"
}

# Per-request figures of one row: "instructions syscalls".
measure() { # kind regdir path status
    local i1 i2 s1 s2
    i1=$(instructions "$@" "$N1")
    [ "$i1" = nopidfd ] || i2=$(instructions "$@" "$N2")
    s1=$(syscalls "$@" "$N1")
    s2=$(syscalls "$@" "$N2")
    awk -v i1="$i1" -v i2="${i2:-}" -v s1="$s1" -v s2="$s2" -v n1="$N1" -v n2="$N2" 'BEGIN {
        if (i1 == "nopidfd") printf "n/a*"; else printf "%d", (i2 - i1) / (n2 - n1)
        printf " %.1f", (s2 - s1) / (n2 - n1) }'
}

printf '%-44s %12s %9s %12s %9s %7s\n' row "instr/req" "sys/req" "nginx instr" "nginx sys" ratio
row() { # name gateway-regdir path [nginx-path]
    local g n="" ratio="-"
    [ -z "${ROWS:-}" ] || grep -qE -- "$ROWS" <<<"$1" || return 0
    echo "== $1" >&2
    g=$(measure gateway "$2" "$3" 200)
    if [ -n "${4:-}" ]; then
        n=$(measure nginx - "$4" 200)
        ratio=$(awk -v g="${g% *}" -v n="${n% *}" 'BEGIN { printf "%.2fx", g / n }')
    fi
    set -- "$1" $g ${n:-- -} "$ratio"
    printf '%-44s %12s %9s %12s %9s %7s\n' "$@" | tee -a "$tmp/rows"
}
row "/healthz (39 B)" "$tmp/one" /healthz /healthz
row "static 4 KiB file, 1 app" "$tmp/one" /apps/bench/page.txt /apps/bench/page.txt
row "static 4 KiB file, 10 apps" "$tmp/ten" /apps/bench/page.txt /apps/bench/page.txt
row "static 1 MiB file, 1 app" "$tmp/one" /apps/bench/bundle.js /apps/bench/bundle.js
row "proxied small GET, 1 app" "$tmp/one" /apps/bench/api/small /apps/bench/api/small
row "proxied GET of 1 MiB, 1 app" "$tmp/one" /apps/bench/api/bundle.js /apps/bench/api/bundle.js
row "proxied small GET, 10 apps" "$tmp/ten" /apps/bench/api/small
row "session-checked static file, 10 apps" "$tmp/checked" /apps/bench/page.txt
row "index page (HTML), 10 apps" "$tmp/checked" /apps/
grep -q 'n/a\*' "$tmp/rows" 2>/dev/null &&
    echo "* not counted: valgrind $(valgrind --version | sed 's/valgrind-//') lacks pidfd_open, which watches the ubus child"
true

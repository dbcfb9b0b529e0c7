#!/usr/bin/env bash
# What the gateway keeps after the work that needed it is done, as resident
# memory of the process:
#  (a) per idle kept-alive connection, after one request on each with a
#      60 KiB head and, in a fresh gateway, with a small head (CONNS
#      connections, each left open after its answer);
#  (b) after REQUESTS requests to a small app, each on its own connection so
#      that every event loop serves some, while a manifest whose name is
#      3 MB sits in the same registration directory (and so is decoded for
#      every request).
# glibc runs with MALLOC_MMAP_THRESHOLD_=65536 MALLOC_TRIM_THRESHOLD_=0, so
# a large block goes back when it is freed and the figures are what the
# program holds, not what the allocator keeps around.
#
# Usage: bench/retention.sh [build-dir]    (make bench)
#   CONNS (200), REQUESTS (128), NAME_MB (3)
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/corvanta-app-entry
CONNS=${CONNS:-200}
REQUESTS=${REQUESTS:-128}
NAME_MB=${NAME_MB:-3}

source "$(dirname "$0")/lib.sh"
need_binary "$BIN"
export MALLOC_MMAP_THRESHOLD_=65536 MALLOC_TRIM_THRESHOLD_=0

mkdir -p "$tmp/static"
head -c 4096 /dev/zero | tr '\0' 'x' >"$tmp/static/page.txt"

# Starts a gateway on the registration directory DIR; sets gw and port.
start_gateway() { # dir
    port=$(free_port)
    "$BIN" gateway -listen "127.0.0.1:$port" -registration-dirs "$1" 2>>"$tmp/gateway.log" &
    gw=$!
    pids+=($gw)
    wait_port "$port"
}

stop_gateway() {
    kill "$gw" 2>/dev/null || true
    wait "$gw" 2>/dev/null || true
}

cat >"$tmp/client.py" <<'PY'
import re, socket, sys, time

def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))

def answer(s):
    """Reads one answer to a GET whose body is Content-Length long."""
    data = b""
    while b"\r\n\r\n" not in data:
        b = s.recv(65536)
        if not b:
            raise SystemExit("connection closed before the answer's head")
        data += b
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        b = s.recv(65536)
        if not b:
            break
        body += b
    return status

def request(path, pad, close):
    fill = f"X-Fill: {'f' * pad}\r\n" if pad else ""
    conn = "Connection: close\r\n" if close else ""
    return f"GET {path} HTTP/1.1\r\nHost: bench\r\n{fill}{conn}\r\n".encode()

def settle(pid):
    time.sleep(0.5)
    return rss_kb(pid)

mode, port, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if mode == "idle":
    conns, head_bytes, label = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
    # The head without the fill line is about 60 bytes; the fill makes up
    # the rest of HEAD_BYTES.
    pad = max(0, head_bytes - len(request("/apps/bench/page.txt", 0, False)) - len("X-Fill: \r\n"))
    # One request first, so start-up allocations are not counted.
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request("/apps/bench/page.txt", 0, True))
        answer(s)
    before = settle(pid)
    socks = []
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port))
        msg = request("/apps/bench/page.txt", pad, False)
        s.sendall(msg)
        if answer(s) != 200:
            raise SystemExit("unexpected status")
        socks.append(s)
    after = settle(pid)
    # One 60 KiB buffer per event loop may stay: the loops' share of the
    # figure, as it would spread over these connections.
    loops = len(__import__("os").listdir(f"/proc/{pid}/task"))
    allowance = loops * 60 / conns
    print(f"(a) {label} head ({len(msg)} bytes), {conns} idle connections: "
          f"VmRSS {before} -> {after} kB, {(after - before) / conns:.1f} kB per connection; "
          f"{(after - before) / conns - allowance:.1f} beyond one 60 KiB buffer for each of "
          f"{loops} threads")
    for s in socks:
        s.close()
else:
    requests = int(sys.argv[4])
    before = settle(pid)
    for _ in range(requests):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request("/apps/bench/page.txt", 0, True))
            if answer(s) != 200:
                raise SystemExit("unexpected status")
    after = settle(pid)
    print(f"(b) {requests} requests beside a {sys.argv[5]} MB-name manifest: "
          f"VmRSS {before} -> {after} kB ({after / 1024:.1f} MB)")
PY

# (a) one small app, a fresh gateway for each head size.
mkdir -p "$tmp/small.d"
write_manifest "$tmp/small.d/bench.json" bench "Retention bench" "$tmp/static" 9 passthrough
for size in "60 KiB:61440" "small:200"; do
    start_gateway "$tmp/small.d"
    /usr/bin/python3 "$tmp/client.py" idle "$port" "$gw" "$CONNS" "${size#*:}" "${size%%:*}"
    stop_gateway
done

# (b) the same app beside one whose name is NAME_MB MB long.
mkdir -p "$tmp/large.d"
cp "$tmp/small.d/bench.json" "$tmp/large.d/"
write_manifest "$tmp/large.d/huge.json" huge \
    "$(head -c $((NAME_MB * 1024 * 1024)) /dev/zero | tr '\0' 'n')" "$tmp/static" 9 passthrough
start_gateway "$tmp/large.d"
/usr/bin/python3 "$tmp/client.py" many "$port" "$gw" "$REQUESTS" "$NAME_MB"
stop_gateway

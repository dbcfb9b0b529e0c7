#!/usr/bin/env bash
# Resident memory of the gateway as the package builds it (its CMake options,
# the router's GCC + libstdc++ + musl toolchain), run natively with the
# x86_64 build: the same code and C library as the router's. Pinned to one
# CPU, so it runs one event loop as on a single-core router. Measured idle,
# after 100 requests on one keep-alive connection, and with 50 keep-alive
# connections open, each having had one answer; with what of it are the
# pages of the shared C library (and of libstdc++ where it is shared, and of
# libuci and libubox), from /proc/PID/smaps.
#
# Usage: bench/memory.sh     GCC_MUSL_CACHE: the toolchains' cache (make's)
#   MEMORY_BUILD: where the builds go (build-memory-x86_64)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${MEMORY_BUILD:-build-memory-x86_64}
cpu=${CPU:-$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')}
source bench/lib.sh

mkdir -p "$out" "$tmp/apps.d" "$tmp/static"
static=$(package_executable x86_64 "$out/static" host-run)
shared=$(package_executable x86_64 "$out/shared" host-run CONFIG_CORVANTA_APP_ENTRY_SHARED_LIBSTDCPP=y)
# One app without a session check, whose page is an ordinary small file.
head -c 2048 /dev/urandom | base64 >"$tmp/static/index.html"
write_manifest "$tmp/apps.d/bench.json" bench "Memory bench" "$tmp/static" 9 passthrough

measure() { # name executable
    local port gw
    port=$(free_port)
    taskset -c "$cpu" "$2" gateway -listen "127.0.0.1:$port" -registration-dirs "$tmp/apps.d" \
        2>"$tmp/gateway.log" &
    gw=$!
    pids+=("$gw")
    wait_port "$port"
    /usr/bin/python3 - "$1" "$port" "$gw" <<'PY'
import os, socket, sys, time

name, port, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3]
REQUEST = b"GET /apps/bench/index.html HTTP/1.1\r\nHost: router.lan\r\n\r\n"

def answer(s):
    """Reads one answer of a known-length body; returns its status line."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n")
                  if l.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += s.recv(65536)
    return head.split(b"\r\n")[0]

def memory():
    """kB resident: in all, of the C library, of libstdc++, of libuci and
    libubox (which OpenWrt's own daemons map too)."""
    total, libc, cxx, ubox, path = 0, 0, 0, 0, ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                path = fields[5] if len(fields) > 5 else ""
            elif fields[0] == "Rss:":
                kb = int(fields[1])
                total += kb
                if path.endswith("/libc.so"):
                    libc += kb
                elif "/libstdc++.so" in path:
                    cxx += kb
                elif "/libuci.so" in path or "/libubox.so" in path:
                    ubox += kb
    return total, libc, cxx, ubox

def report(phase):
    time.sleep(0.3)
    total, libc, cxx, ubox = memory()
    threads = len(os.listdir(f"/proc/{pid}/task"))
    extra = (f", libstdc++ {cxx}" if cxx else "") + (f", libuci+libubox {ubox}" if ubox else "")
    print(f"{name:7} {phase:24} {total:6} kB resident, {total - libc:6} kB without "
          f"libc.so ({libc}{extra}), {threads} thread(s)")

report("idle")
s = socket.create_connection(("127.0.0.1", port))
for _ in range(100):
    s.sendall(REQUEST)
    status = answer(s)
    assert b" 200 " in status, status
s.close()
report("after 100 requests")
conns = []
for _ in range(50):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(REQUEST)
    assert b" 200 " in answer(c)
    conns.append(c)
report("50 keep-alive conns")
for c in conns:
    c.close()
PY
    kill "$gw"
    wait "$gw" 2>/dev/null || true
}

echo "gateway of the package build (x86_64, GCC + libstdc++ + musl), one CPU ($cpu):"
measure static "$static"
measure shared "$shared"

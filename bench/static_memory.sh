#!/usr/bin/env bash
# Resident memory of the gateway while 20 clients download a 1 GiB static
# file at once: first the whole file, then 100 ranges of it (a
# multipart/byteranges answer). A file answer streams through one small
# buffer per connection, so the peak should stay near the idle figure
# however large the file and however slowly the clients read.
#
# Usage: bench/static_memory.sh [build-dir]
#   CLIENTS (20), DURATION seconds per phase (10), SIZE of the file (1G)
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/corvanta-app-entry
CLIENTS=${CLIENTS:-20}
DURATION=${DURATION:-10}
SIZE=${SIZE:-1G}

source "$(dirname "$0")/lib.sh"
need_binary "$BIN"

# One app without a session check; a sparse file, so the disk is not the
# limit and nothing but the gateway's own buffers can grow.
mkdir -p "$tmp/apps.d" "$tmp/static"
truncate -s "$SIZE" "$tmp/static/big.bin"
write_manifest "$tmp/apps.d/bench.json" bench "Static memory bench" "$tmp/static" 9 passthrough

port=$(free_port)
"$BIN" gateway -listen "127.0.0.1:$port" -registration-dirs "$tmp/apps.d" 2>"$tmp/gateway.log" &
gw=$!
pids+=($gw)
wait_port "$port"

python3 - "$port" "$gw" "$CLIENTS" "$DURATION" "$(stat -c %s "$tmp/static/big.bin")" <<'PY'
import socket, sys, threading, time

port, pid, clients, duration, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])

def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def client(extra, counts, i, stop):
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall(f"GET /apps/bench/big.bin HTTP/1.1\r\nHost: bench\r\n{extra}Connection: close\r\n\r\n".encode())
    got = 0
    while not stop.is_set():
        b = s.recv(65536)
        if not b:
            break
        got += len(b)
    counts[i] = got
    s.close()

def phase(name, extra):
    counts = [0] * clients
    stop = threading.Event()
    threads = [threading.Thread(target=client, args=(extra, counts, i, stop)) for i in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    peak = 0
    while time.monotonic() - start < duration and any(t.is_alive() for t in threads):
        peak = max(peak, rss_kb())
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    total = sum(counts)
    print(f"{name}: {clients} clients, {total / 2**20:.0f} MiB in {elapsed:.1f} s "
          f"({total / 2**20 / elapsed:.0f} MiB/s), peak RSS {peak} kB")
    return peak

idle = rss_kb()
print(f"file {size / 2**30:.2f} GiB; gateway idle RSS {idle} kB")
whole = phase("whole file", "")
step = size // 100
ranges = ",".join(f"{i * step}-{i * step + step // 2 - 1}" for i in range(100))
multi = phase("100 ranges", f"Range: bytes={ranges}\r\n")
worst = max(whole, multi)
print(f"growth under load: {worst - idle} kB ({(worst - idle) / clients:.0f} kB per connection)")
PY

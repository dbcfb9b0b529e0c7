"""Load for bench/soak.sh: slow-head clients, long-poll clients that leave,
clients that stall after their heads (owing a body, or reading nothing), a
silent backend, and a well-behaved client polling /healthz; prints what it
saw. Standard library only (asyncio)."""
import argparse
import asyncio
import multiprocessing
import os
import resource
import time


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Backend:
    """Reads a request head and never answers; counts open connections."""

    def __init__(self):
        self.open = 0
        self.accepted = 0
        self.requests = 0

    async def handle(self, reader, writer):
        self.open += 1
        self.accepted += 1
        try:
            await reader.readuntil(b"\r\n\r\n")
            self.requests += 1
            while await reader.read(4096):
                pass
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            self.open -= 1
            writer.close()


async def reconnecting(port, stop, counts, name, talk):
    """Runs `talk(reader, writer)` on a connection, and again on a fresh one
    whenever the gateway cuts it (talk gives True then); counts connects and
    cuts under `name`."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.5)
            continue
        counts[name + "_connects"] += 1
        try:
            if await talk(reader, writer):
                counts[name + "_cut"] += 1
        except (ConnectionError, OSError):
            counts[name + "_cut"] += 1
        writer.close()
        await asyncio.sleep(0.2)


async def closed_within(reader, seconds, size=1):
    """Whether the gateway ends the stream within `seconds`."""
    try:
        return await asyncio.wait_for(reader.read(size), seconds) == b""
    except asyncio.TimeoutError:
        return False


async def slow_head(port, stop, counts):
    """Sends a request head a byte a second; reconnects when cut off."""
    head = b"GET /healthz HTTP/1.1\r\nHost: soak\r\nX-Slow: " + b"x" * 200 + b"\r\n\r\n"

    async def talk(reader, writer):
        for b in head[:-1]:
            if stop.is_set():
                break
            writer.write(bytes([b]))
            await writer.drain()
            if await closed_within(reader, 1.0):
                return True
        return False

    await reconnecting(port, stop, counts, "slow", talk)


def run_clients(starts, seconds, counts, out):
    """Runs the clients that `starts` make (each given the stop event), 5 ms
    apart, for `seconds`, then sends back `counts`. Meant for a process of
    its own: a flood's load must not delay the other clients' requests,
    which a browser sends at once."""

    async def run():
        stop = asyncio.Event()
        tasks = []
        for start in starts:
            tasks.append(asyncio.create_task(start(stop)))
            await asyncio.sleep(0.005)
        await asyncio.sleep(seconds)
        stop.set()
        await asyncio.gather(*tasks, return_exceptions=True)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(run())
    out.send(counts)


def flood(port, clients, seconds, out):
    """The slow-head clients."""
    counts = {"slow_connects": 0, "slow_cut": 0}
    run_clients([lambda stop: slow_head(port, stop, counts)] * clients, seconds, counts, out)


async def owes_body(port, stop, counts, n):
    """Announces a body it never sends, to the health endpoint (answered, then
    read away) or to the app's backend (forwarded as it comes); reconnects
    when cut."""
    target = b"/healthz" if n % 2 == 0 else b"/apps/soak/api/upload"
    request = b"POST " + target + b" HTTP/1.1\r\nHost: soak\r\nContent-Length: 100000\r\n\r\n"

    async def talk(reader, writer):
        writer.write(request)
        await writer.drain()
        while not stop.is_set():
            if await closed_within(reader, 0.5, 4096):
                return True
        return False

    await reconnecting(port, stop, counts, "owe", talk)


async def reads_nothing(port, stop, counts):
    """Asks for a large file on a narrow receive window and reads none of it;
    reconnects when cut. A cut connection's FIN waits behind the unread
    answer, so the cut is seen by the reset that an empty line sent to it
    draws, in the socket's state, without reading."""
    import socket
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        try:
            await loop.sock_connect(sock, ("127.0.0.1", port))
            await loop.sock_sendall(sock, b"GET /apps/soak/big.bin HTTP/1.1\r\nHost: soak\r\n\r\n")
        except OSError:
            sock.close()
            await asyncio.sleep(0.5)
            continue
        counts["noread_connects"] += 1
        while not stop.is_set():
            await asyncio.sleep(0.5)
            try:
                sock.send(b"\r\n")
            except OSError:
                pass
            await asyncio.sleep(0.05)
            state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
            if state != 1:  # no longer established: the gateway has cut it
                counts["noread_cut"] += 1
                break
        sock.close()
        await asyncio.sleep(0.2)


def stall_flood(port, owe, noread, seconds, out):
    """Clients that stall after their heads, the two kinds in turn."""
    counts = {"owe_connects": 0, "owe_cut": 0, "noread_connects": 0, "noread_cut": 0}
    starts = []
    for n in range(max(owe, noread)):
        if n < owe:
            starts.append(lambda stop, n=n: owes_body(port, stop, counts, n))
        if n < noread:
            starts.append(lambda stop: reads_nothing(port, stop, counts))
    run_clients(starts, seconds, counts, out)


async def long_poll(port, hold, counts):
    """Asks for an answer that never comes, then leaves."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /apps/soak/api/events HTTP/1.1\r\nHost: soak\r\n\r\n")
        await writer.drain()
        try:
            data = await asyncio.wait_for(reader.read(4096), hold)
            if data:
                counts["poll_answered_early"] += 1
                counts.setdefault("early_answers", []).append(data.split(b"\r\n", 1)[0])
        except asyncio.TimeoutError:
            pass
        writer.close()
        counts["long_polls"] += 1
    except OSError:
        counts["long_poll_failed"] += 1


def poller(port, seconds, out):
    """A well-behaved client: a fresh connection and GET /healthz every 100 ms.
    It runs in a process of its own, so that what it measures is the gateway,
    not this driver's busy event loop. Sends back latencies and failures."""
    import socket
    latencies, failures = [], []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
            if data.startswith(b"HTTP/1.1 200 "):
                latencies.append(time.monotonic() - start)
            else:
                failures.append(data[:40])
        except OSError as e:
            failures.append(repr(e))
        time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))
    out.send((latencies, failures))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def snapshot(pid, backend):
    return {"fds": descriptors(pid), "backend": backend.open, "rss": resident_kib(pid)}


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--backend-port", type=int, required=True)
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--slow", type=int, default=1000)
    ap.add_argument("--long-polls", type=int, default=200)
    ap.add_argument("--owe-body", type=int, default=0)
    ap.add_argument("--no-read", type=int, default=0)
    args = ap.parse_args()

    backend = Backend()
    server = await asyncio.start_server(backend.handle, "127.0.0.1", args.backend_port,
                                        backlog=1024)
    # Each event loop of the gateway makes its own descriptors at its first
    # connection: the baseline is taken once they exist.
    for _ in range(8):
        reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
        writer.write(b"GET /healthz HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n")
        await reader.read()
        writer.close()
    before = snapshot(args.pid, backend)
    cpu_before = cpu_seconds(args.pid)
    counts = {k: 0 for k in ("long_polls", "long_poll_failed", "poll_answered_early")}
    results, out = multiprocessing.Pipe(duplex=False)
    poll_process = multiprocessing.Process(target=poller, args=(args.port, args.seconds, out))
    poll_process.start()
    flood_results, flood_out = multiprocessing.Pipe(duplex=False)
    flood_process = multiprocessing.Process(
        target=flood, args=(args.port, args.slow, args.seconds, flood_out))
    flood_process.start()
    stall_results, stall_out = multiprocessing.Pipe(duplex=False)
    stall_process = multiprocessing.Process(
        target=stall_flood, args=(args.port, args.owe_body, args.no_read, args.seconds, stall_out))
    stall_process.start()
    await asyncio.sleep(max(args.slow, args.owe_body + args.no_read) * 0.005)  # the floods' ramp
    # Long polls come and go through the run: each holds 2 s, then leaves.
    spacing = (args.seconds * 0.6) / max(1, args.long_polls)
    poll_tasks = []
    peak = dict(before)
    started = time.monotonic()
    for _ in range(args.long_polls):
        poll_tasks.append(asyncio.create_task(long_poll(args.port, 2.0, counts)))
        await asyncio.sleep(spacing)
        now = snapshot(args.pid, backend)
        peak = {k: max(peak[k], now[k]) for k in peak}
    during = snapshot(args.pid, backend)
    peak = {k: max(peak[k], during[k]) for k in peak}
    while time.monotonic() - started < args.seconds:
        await asyncio.sleep(1)
        now = snapshot(args.pid, backend)
        peak = {k: max(peak[k], now[k]) for k in peak}
    await asyncio.gather(*poll_tasks, return_exceptions=True)
    loop = asyncio.get_running_loop()
    latencies, failures = await loop.run_in_executor(None, results.recv)
    counts.update(await loop.run_in_executor(None, flood_results.recv))
    counts.update(await loop.run_in_executor(None, stall_results.recv))
    poll_process.join()
    flood_process.join()
    stall_process.join()
    await asyncio.sleep(5)
    after = snapshot(args.pid, backend)
    cpu = cpu_seconds(args.pid) - cpu_before
    server.close()

    lat = sorted(latencies)
    p99 = lat[int(len(lat) * 0.99) - 1] if lat else float("nan")
    polls = len(lat) + len(failures)
    print(f"healthz polls answered      {len(lat)} of {polls}")
    print(f"poll latency worst / p99    {lat[-1] * 1000 if lat else float('nan'):.1f} ms"
          f" / {p99 * 1000:.1f} ms")
    print(f"polls answered within 1 s   {sum(1 for x in lat if x <= 1.0)} of {polls}")
    print(f"slow-head connects / cut    {counts['slow_connects']} / {counts['slow_cut']}")
    print(f"owing-body connects / cut   {counts['owe_connects']} / {counts['owe_cut']}")
    print(f"reading-none connects / cut {counts['noread_connects']} / {counts['noread_cut']}")
    print(f"long polls that left        {counts['long_polls']}"
          f" (failed to connect {counts['long_poll_failed']},"
          f" answered early {counts['poll_answered_early']}); backend accepted"
          f" {backend.accepted} connections, read {backend.requests} heads")
    print(f"gateway descriptors         before {before['fds']}, during {during['fds']}"
          f" (peak {peak['fds']}), 5 s after {after['fds']}")
    print(f"backend connections         before {before['backend']}, during {during['backend']}"
          f" (peak {peak['backend']}), 5 s after {after['backend']}")
    print(f"gateway resident memory     before {before['rss']} KiB, peak {peak['rss']} KiB,"
          f" after {after['rss']} KiB")
    connections = (counts["slow_connects"] + counts["owe_connects"] + counts["noread_connects"] +
                   counts["long_polls"] + len(lat) + len(failures))
    print(f"gateway CPU time            {cpu:.1f} s, {cpu / max(1, connections) * 1e6:.0f} us"
          f" per connection ({connections}); load average {os.getloadavg()[0]:.1f}")
    if counts.get("early_answers"):
        print("long polls answered early:", counts["early_answers"][:5])
    if failures:
        print("poll failures (first 5):", failures[:5])


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main())

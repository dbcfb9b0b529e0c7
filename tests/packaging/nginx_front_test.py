#!/usr/bin/python3
"""The router's web front, played by Debian's nginx: an unprivileged nginx
with the package's /apps/ route (corvanta-app-entry.locations, pointed at
the supervisor's address by the package's own corvanta-app-entry-nginx)
inside a server block like LuCI's, in front of the built supervisor, whose
fallback gateway serves the example apps and one echo app of this test.

What a browser on the LAN gets through it: pages, ranges, streamed uploads
and event streams, WebSocket, the sign-in refusals; which forwarding headers
the apps' backends see; and which targets never reach the supervisor, or
reach it only in nginx's normalised form.

A BINARY built to ask over a bus socket (BUS_SOCKET, compiled in) gets the
bus stand-in BUS_STANDIN, which answers from the same ubus stand-in, in a
mount namespace of the supervisor's own (tests/support/bus_standin).

usage: nginx_front_test.py BINARY [BUS_STANDIN BUS_SOCKET]
       exit 77 (skipped) without nginx, or without a namespace for the bus
"""
import base64
import hashlib
import json
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path

SKIP = 77
TOP = Path(__file__).resolve().parents[2]
FILES = TOP / "packaging/openwrt/corvanta-app-entry/files"
SNIPPET = FILES / "corvanta-app-entry.locations"
ROUTE = FILES / "corvanta-app-entry-nginx.sh"
COOKIE = "corvanta_openwrt_sid=demo-session"  # what examples/bin/ubus accepts
BRIDGE = "/cgi-bin/luci/admin/services/corvanta_auth/auth"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
WAIT = 10  # seconds for anything that should take a moment

failures = []


def check(ok, what, detail=""):
    if ok:
        print(f"ok   {what}")
    else:
        failures.append(what)
        print(f"FAIL {what}{': ' + detail if detail else ''}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, seconds=WAIT):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


# ---------------------------------------------------------------------------
# The echo app's backend, on a unix socket: what a request looked like when it
# arrived, uploads counted as they arrive, and a WebSocket echo.

class Upload:
    """Bytes of the upload in progress that the backend has read so far."""
    lock = threading.Lock()
    received = 0

    @classmethod
    def add(cls, n):
        with cls.lock:
            cls.received += n

    @classmethod
    def reset(cls):
        with cls.lock:
            cls.received = 0


class Download(Upload):
    """Bytes of the download in progress that the backend has sent so far."""
    lock = threading.Lock()
    received = 0


PIECE = bytes(range(256)) * 256
HINTED_PAGE = b"<!doctype html><p>the page after the hint</p>"
DOWNLOAD = 48 * 1024 * 1024


class EchoBackend(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.endswith("/api/ws"):
            return self.websocket()
        if self.path.endswith("/api/download"):
            return self.download()
        if "/api/hints" in self.path:
            return self.hints(self.path.endswith("-length"))
        self.answer(200, {"path": self.path, "headers": self.headers.items()})

    def download(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(DOWNLOAD))
        self.end_headers()
        for _ in range(DOWNLOAD // len(PIECE)):
            self.wfile.write(PIECE)
            Download.add(len(PIECE))

    def hints(self, with_length):
        """An early hint ahead of the page, as app servers send them; one with
        a Content-Length, which a 1xx may not carry."""
        length = "Content-Length: 6\r\n" if with_length else ""
        self.wfile.write(("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n"
                          f"{length}\r\n").encode())
        self.wfile.flush()
        body = HINTED_PAGE
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        digest, total = hashlib.sha256(), 0
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "")
        for piece in self.body(chunked):
            digest.update(piece)
            total += len(piece)
            Upload.add(len(piece))
        self.answer(200, {"bytes": total, "sha256": digest.hexdigest(), "chunked": chunked})

    def body(self, chunked):
        if not chunked:
            left = int(self.headers.get("Content-Length") or 0)
            while left:
                piece = self.rfile.read1(min(left, 65536))
                if not piece:
                    return
                left -= len(piece)
                yield piece
            return
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b""):
                    pass
                return
            left = size
            while left:
                piece = self.rfile.read1(min(left, 65536))
                left -= len(piece)
                yield piece
            self.rfile.readline()

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while True:
            frame = read_frame(self.rfile.read)
            if frame is None or frame[0] == 0x8:
                return
            self.wfile.write(ws_frame(frame[0], frame[1], mask=False))
            self.wfile.flush()

    def log_message(self, fmt, *args):
        pass


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def ws_frame(opcode, payload, mask):
    head = bytes([0x80 | opcode])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([bit | 127]) + n.to_bytes(8, "big")
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(read):
    """(opcode, payload) of one frame, or None at the end of the stream."""
    def exactly(n):
        data = b""
        while len(data) < n:
            piece = read(n - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data
    try:
        b0, b1 = exactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(exactly(2), "big")
        elif n == 127:
            n = int.from_bytes(exactly(8), "big")
        key = exactly(4) if b1 & 0x80 else None
        payload = exactly(n)
    except EOFError:
        return None
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return b0 & 0x0F, payload


# ---------------------------------------------------------------------------
# A browser's side: raw requests to the front, answers read by hand.

class Answer:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
        self.fields = [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:] if ":" in line]
        if "chunked" in self.header("Transfer-Encoding"):
            self.body = dechunk(self.body)

    def header(self, name):
        return next((v for k, v in self.fields if k.lower() == name.lower()), "")


def dechunk(data):
    out = b""
    while data:
        size_line, _, rest = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += rest[:size]
        data = rest[size + 2:]
    return out


class Front:
    def __init__(self, port, access_log):
        self.port = port
        self.host = f"router.lan:{port}"
        self.access_log = access_log

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)

    def head(self, target, method="GET", cookie=True, extra=()):
        lines = [f"{method} {target} HTTP/1.1", f"Host: {self.host}"]
        if cookie:
            lines.append(f"Cookie: {COOKIE}")
        lines += list(extra)
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def request(self, target, method="GET", cookie=True, extra=(), body=b""):
        """The answer to one request on its own connection, read to its end,
        and the access log's line for it: (request line, status, upstream
        address or "-" when nginx did not forward it)."""
        logged = len(self.entries())
        extra = list(extra) + ["Connection: close"]
        if body:
            extra.append(f"Content-Length: {len(body)}")
        with self.connect() as s:
            s.sendall(self.head(target, method, cookie, extra) + body)
            raw = read_all(s)

        # Streams closed earlier may be logged in between: the line is the
        # first new one for this target.
        def entry():
            line = f"{method} {target} HTTP/1.1"
            return next((e for e in self.entries()[logged:] if e[0] == line), None)
        wait_until(lambda: entry() is not None)
        return Answer(raw), entry() or ("", "", "")

    def entries(self):
        text = self.access_log.read_text() if self.access_log.exists() else ""
        return [tuple(line.split("|")) for line in text.splitlines()]


def read_all(s):
    chunks = []
    while True:
        piece = s.recv(65536)
        if not piece:
            return b"".join(chunks)
        chunks.append(piece)


def read_answer(s):
    """One answer on a connection that stays open: its head, then its body by
    its framing."""
    a = read_head(s)
    if "chunked" in a.header("Transfer-Encoding"):
        a.body = dechunk(recv_until(s, lambda d: d.endswith(b"0\r\n\r\n")))
    else:
        length = int(a.header("Content-Length") or 0)
        a.body = recv_until(s, lambda d: len(d) >= length)
    return a


def recv_until(s, enough):
    data = b""
    while not enough(data):
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
    return data


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(1)
        if not piece:
            break
        data += piece
    return Answer(data)


# ---------------------------------------------------------------------------
# The checks.

def check_pages(front):
    index = (TOP / "examples/apps/notes/static/index.html").read_bytes()
    a, entry = front.request("/apps/notes/")
    check(a.status == 200 and a.body == index, "a page: /apps/notes/ is the notes app's index.html",
          f"{a.status} {a.body[:60]!r}")
    check(entry[2] != "-", "the page came from the supervisor's address", str(entry))

    css = (TOP / "examples/apps/notes/static/style.css").read_bytes()
    a, _ = front.request("/apps/notes/style.css", extra=["Range: bytes=5-14"])
    check(a.status == 206 and a.header("Content-Range") == f"bytes 5-14/{len(css)}"
          and a.body == css[5:15], "a static file's range: bytes 5-14 of style.css",
          f"{a.status} {a.header('Content-Range')!r} {a.body!r}")


def check_sign_in_refusals(front):
    cases = [
        # target, what, status, return target
        ("/apps/notes/?tab=1", "a browser's page load", 302, "%2Fapps%2Fnotes%2F%3Ftab%3D1"),
        ("/apps", "the exact /apps", 302, "%2Fapps"),
        ("/apps/clock/api/time", "an API call", 401, "%2Fapps%2Fclock%2Fapi%2Ftime"),
    ]
    for target, what, status, ret in cases:
        a, entry = front.request(target, cookie=False)
        want = f"{BRIDGE}?return={ret}"
        check(a.status == status and a.header("Location") == want and entry[2] != "-",
              f"without a session, {what} ({target}) gets {status} to the sign-in bridge",
              f"{a.status} Location {a.header('Location')!r} upstream {entry[2]!r}")


def check_upload(front):
    # Chunked: the first part reaches the backend while the rest is unsent.
    first, rest = os.urandom(256 * 1024), os.urandom(3 * 1024 * 1024 + 12345)
    Upload.reset()
    with front.connect() as s:
        s.sendall(front.head("/apps/echo/api/upload", "POST",
                             extra=["Transfer-Encoding: chunked", "Connection: close"]))
        s.sendall(b"%x\r\n%s\r\n" % (len(first), first))
        streamed = wait_until(lambda: Upload.received >= len(first))
        check(streamed, "an upload streams: its first 256 KiB reach the backend before the rest is sent",
              f"{Upload.received} bytes arrived")
        for at in range(0, len(rest), 65536):
            piece = rest[at:at + 65536]
            s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        s.sendall(b"0\r\n\r\n")
        a = Answer(read_all(s))
    got = json.loads(a.body) if a.status == 200 else {}
    check(a.status == 200 and got.get("bytes") == len(first) + len(rest)
          and got.get("sha256") == hashlib.sha256(first + rest).hexdigest(),
          "the chunked upload arrives whole", f"{a.status} {got}")

    # Above nginx's own default limit of 1 MiB: the apps' limits are the gateway's.
    body = os.urandom(2 * 1024 * 1024 + 1)
    a, _ = front.request("/apps/echo/api/upload", "POST", body=body)
    got = json.loads(a.body or b"{}") if a.status == 200 else {}
    check(a.status == 200 and got.get("bytes") == len(body)
          and got.get("sha256") == hashlib.sha256(body).hexdigest(),
          "a 2 MiB upload with Content-Length arrives whole", f"{a.status} {got}")


def check_download(front):
    """A browser that stops reading holds the backend back: nginx keeps no
    copy of the answer (in memory or in a file on the router's storage)."""
    Download.reset()
    with front.connect() as s:
        s.sendall(front.head("/apps/echo/api/download", extra=["Connection: close"]))
        head = read_head(s)
        sent = -1
        while sent != Download.received:  # until the backend can send no more
            sent = Download.received
            time.sleep(0.5)
        s.settimeout(WAIT)
        body = read_all(s)
    check(head.status == 200 and sent < DOWNLOAD,
          "while the browser reads nothing, the backend cannot send the whole answer",
          f"{sent} of {DOWNLOAD} bytes sent")
    check(body == PIECE * (DOWNLOAD // len(PIECE)), "the 48 MiB answer arrives whole afterwards",
          f"{len(body)} bytes")


def check_event_stream(front):
    """The clock's backend sends one event a second and never ends its answer:
    buffered, the first event would not arrive for minutes."""
    with front.connect() as s:
        s.sendall(front.head("/apps/clock/api/events"))
        head = read_head(s)
        check(head.status == 200 and head.header("Content-Type") == "text/event-stream",
              "the event stream's head arrives", f"{head.status} {head.fields}")
        data, arrivals = b"", []
        try:
            while len(arrivals) < 2:
                piece = s.recv(4096)
                if not piece:
                    break
                data += piece
                while data.count(b"\n\n") > len(arrivals):
                    arrivals.append(time.monotonic())
        except socket.timeout:
            pass
    check(len(arrivals) == 2 and arrivals[1] - arrivals[0] > 0.5,
          "events arrive one by one, as the backend sends them",
          f"{len(arrivals)} events in {data[:200]!r}")
    check(b"event: tick" in data, "the events are the clock's ticks", repr(data[:120]))


def check_websocket(front):
    key = base64.b64encode(os.urandom(16)).decode()
    with front.connect() as s:
        s.sendall(front.head("/apps/echo/api/ws", extra=[
            "Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {key}",
            "Sec-WebSocket-Version: 13"]))
        head = read_head(s)
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        check(head.status == 101 and head.header("Sec-WebSocket-Accept") == accept,
              "a WebSocket handshake is switched through", f"{head.status} {head.fields}")
        if head.status != 101:
            return
        replies = []
        for payload in (b"hello through nginx", os.urandom(70000)):
            s.sendall(ws_frame(0x1 if len(payload) < 100 else 0x2, payload, mask=True))
            replies.append(read_frame(s.recv))
        s.sendall(ws_frame(0x8, b"", mask=True))
    check([r[1] if r else None for r in replies] == [b"hello through nginx", payload],
          "WebSocket messages (19 bytes, 70000 bytes) come back echoed",
          f"{[(r[0], len(r[1])) if r else None for r in replies]}")


def check_early_hints(front):
    """nginx takes any 1xx from the supervisor for the final answer: a hint
    passed on would reach the browser as the answer, and the connection's
    next request would wait for the supervisor's idle limit."""
    for target in ("/apps/echo/api/hints", "/apps/echo/api/hints-length"):
        with front.connect() as s:
            s.settimeout(5)
            try:
                s.sendall(front.head(target))
                first = read_answer(s)
                s.sendall(front.head("/apps/echo/api/headers"))
                second = read_answer(s)
            except socket.timeout:
                check(False, f"{target}: both answers on one connection arrive at once",
                      "timed out")
                continue
        check(first.status == 200 and first.body == HINTED_PAGE,
              f"{target}: the hint and the page reach the browser as one clean 200",
              f"{first.status} {first.fields} {first.body[:80]!r}")
        check(second.status == 200 and b'"path"' in second.body,
              f"{target}: the next request on that connection is answered at once",
              f"{second.status} {second.body[:80]!r}")


def check_forwarding_headers(front):
    a, _ = front.request("/apps/echo/api/headers", extra=[
        "X-Forwarded-Proto: https", "X-Forwarded-For: 203.0.113.9",
        "X-Forwarded-Host: elsewhere.example"])
    seen = dict((k.lower(), v) for k, v in json.loads(a.body or b'{"headers":[]}')["headers"])
    want = {"x-forwarded-proto": "http", "x-forwarded-for": "127.0.0.1, 127.0.0.1",
            "x-forwarded-host": front.host, "host": "unix"}
    check(a.status == 200 and all(seen.get(k) == v for k, v in want.items()),
          "over plain HTTP the backend sees X-Forwarded-Proto http, whatever the client sent; "
          "X-Forwarded-For and -Host come from the connection", f"{a.status} {seen}")


def check_targets(front):
    """Which targets reach the supervisor, and in which form the app sees them."""
    where = "/apps/echo/api/headers"
    cases = [
        # target, status, reaches the supervisor, path the echo backend sees
        ("/healthz", 404, False, None),
        ("/appsx", 404, False, None),
        ("/Apps/notes/", 404, False, None),
        ("/cgi-bin/luci/", 200, False, None),
        ("/apps/../healthz", 404, False, None),
        ("/apps/%2e%2e/healthz", 404, False, None),
        ("/apps/notes/..%2f..%2fhealthz", 404, False, None),
        ("/apps/../../etc/passwd", 400, False, None),
        ("/apps/notes/../echo/api/headers", 200, True, where),
        ("/apps//echo/./api/headers?x=%2E%2E", 200, True, where + "?x=%2E%2E"),
        ("/apps/echo/api/a%20b/../headers", 200, True, where),
        ("http://elsewhere.example/apps/echo/api/headers", 200, True, where),
        ("http://elsewhere.example/apps/../healthz", 404, False, None),
    ]
    for target, status, reaches, path in cases:
        a, entry = front.request(target)
        reached = len(entry) == 3 and entry[2] != "-"
        seen = None
        if reached and a.status == 200 and path:
            seen = json.loads(a.body).get("path")
        ok = a.status == status and reached == reaches and seen == path
        fate = f"reaches the supervisor as {path}" if path else (
            "reaches the supervisor" if reaches else "never reaches the supervisor")
        check(ok, f"{target} gets {status} and {fate}",
              f"status {a.status}, upstream {entry}, backend saw {seen!r}")


# ---------------------------------------------------------------------------
# Setting up: the route's file, nginx, the supervisor and the backends.

def write_route(conf_d, listen):
    """The package's file, pointed at LISTEN by the package's own script."""
    route = conf_d / SNIPPET.name
    shutil.copy(SNIPPET, route)
    env = dict(os.environ, CORVANTA_NGINX_LOCATIONS=str(route),
               CORVANTA_NGINX_INIT=str(conf_d / "no-nginx-init"))
    subprocess.run(["sh", str(ROUTE), listen], env=env, check=True)
    shipped, written = SNIPPET.read_text(), route.read_text()
    port = listen.rsplit(":", 1)[1]
    check(written.replace(f"127.0.0.1:{port}", "127.0.0.1:19290") == shipped
          and written.count(f"http://127.0.0.1:{port}/apps") == 2,
          "the route is the shipped file with both proxy_pass lines pointed at the supervisor")


def nginx_conf(work, port):
    user = "user root;" if os.getuid() == 0 else ""
    temp = "\n".join(f"    {kind}_temp_path {work}/{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    # As OpenWrt's nginx: the http block of its template, and the LAN server
    # that includes every conf.d/*.locations, LuCI's among them.
    return f"""{user}
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log info;
events {{ worker_connections 64; }}
http {{
    log_format front '$request|$status|$upstream_addr';
    access_log {work}/access.log front;
{temp}
    default_type application/octet-stream;
    sendfile on;
    gzip on;
    gzip_vary on;
    gzip_proxied any;
    root {work}/www;
    server {{
        listen 127.0.0.1:{port} default_server;
        server_name _lan;
        include conf.d/*.locations;
    }}
}}
"""


LUCI_STAND_IN = """location = / {
	return 302 /cgi-bin/luci/;
}
location /cgi-bin/luci {
	default_type text/plain;
	return 200 "LuCI\\n";
}
"""

ECHO_MANIFEST = {
    "schemaVersion": 1,
    "id": "echo",
    "name": "Echo",
    "staticRoot": "",
    "desktop": {"mode": "module", "entry": "index.html"},
    "window": {"width": 320, "height": 240},
    "backend": {"type": "http", "transport": "unix", "socketFromUci": "corvanta_test.echo.socket"},
}


IN_BUS_NAMESPACE = TOP / "tests/support/bus_standin/in-bus-namespace"


def main():
    if len(sys.argv) not in (2, 4):
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    bus = tuple(sys.argv[2:]) if len(sys.argv) == 4 and sys.argv[3] else None
    if bus:
        probe = subprocess.run([str(IN_BUS_NAMESPACE), bus[1], tempfile.gettempdir(), "true"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            print(f"SKIP: the gateway asks over {bus[1]}, and no mount namespace can be made "
                  f"for it: {probe.stderr.strip()}")
            return SKIP
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(nginx, os.X_OK):
        print("SKIP: nginx is not installed (make test-deps installs nginx-light)")
        return SKIP

    procs = []
    with tempfile.TemporaryDirectory(prefix="nginx-front-") as tmp:
        work = Path(tmp)
        try:
            return run(work, binary, nginx, procs, bus)
        finally:
            for p in reversed(procs):
                p.terminate()
            for p in procs:
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def with_bus(work, bus, env, procs, command):
    """`command` where the build's bus socket is a bus stand-in's, which
    runs the `ubus` stand-in found on env's PATH."""
    standin, socket_path = bus
    (work / "bus").mkdir()
    listening = work / "bus" / Path(socket_path).name
    procs.append(subprocess.Popen([standin, str(listening)], env=env))
    if not wait_until(listening.exists):
        check(False, "the bus stand-in listens")
    return [str(IN_BUS_NAMESPACE), socket_path, str(work / "bus")] + command


def run(work, binary, nginx, procs, bus):
    gport, nport = free_port(), free_port()
    listen = f"127.0.0.1:{gport}"

    # The echo app: its manifest, an empty static root, its backend.
    (work / "apps.d").mkdir()
    (work / "echo-static").mkdir()
    manifest = dict(ECHO_MANIFEST, staticRoot=str(work / "echo-static"))
    (work / "apps.d/echo.json").write_text(json.dumps(manifest))
    echo = UnixServer(str(work / "echo.sock"), EchoBackend)
    threading.Thread(target=echo.serve_forever, daemon=True).start()

    uci = work / "uci.conf"
    uci.write_text(f"corvanta_demo.clock.socket={work}/clock.sock\n"
                   f"corvanta_test.echo.socket={work}/echo.sock\n")
    env = dict(os.environ, CORVANTA_DEMO_UCI=str(uci),
               PATH=f"{TOP}/examples/bin:{os.environ.get('PATH', '/usr/bin:/bin')}")
    # The same as package files, for a build that reads uci through libuci
    # from /etc/config: the work directory's own, in a namespace of its own.
    config = work / "config"
    config.mkdir()
    (config / "corvanta_demo").write_text(f"config app 'clock'\n\toption socket '{work}/clock.sock'\n")
    (config / "corvanta_test").write_text(f"config app 'echo'\n\toption socket '{work}/echo.sock'\n")
    with_config = []
    if b"libuci.so" in Path(binary).read_bytes():
        if os.geteuid() != 0:
            print("SKIP: the build reads uci through libuci, and /etc/config of its own needs root")
            return SKIP
        with_config = [str(TOP / "scripts/uci-root"), str(config)]
    procs.append(subprocess.Popen(["/usr/bin/python3", str(TOP / "examples/apps/clock/backend.py"),
                                   str(work / "clock.sock")]))
    # The supervisor from the working directory the example manifests' static
    # roots are relative to; the full service disabled, so its gateway serves.
    supervisor = with_config + [
        binary, "supervisor", f"-listen={listen}", "-primary-enabled=false",
        f"-state-file={work}/state.json", f"-fallback={binary}", "-fallback-arg=gateway",
        f"-fallback-arg=-registration-dirs={TOP}/examples/apps.d:{work}/apps.d"]
    if bus:
        supervisor = with_bus(work, bus, env, procs, supervisor)
    procs.append(subprocess.Popen(supervisor, cwd=TOP, env=env))

    conf_d = work / "nginx/conf.d"
    conf_d.mkdir(parents=True)
    (work / "www").mkdir()
    (conf_d / "luci.locations").write_text(LUCI_STAND_IN)
    write_route(conf_d, listen)
    conf = work / "nginx/nginx.conf"
    conf.write_text(nginx_conf(work, nport))
    test = subprocess.run([nginx, "-t", "-p", str(work), "-c", str(conf)], capture_output=True,
                          text=True)
    check(test.returncode == 0, "nginx accepts the route in a LuCI-like server block", test.stderr)
    if test.returncode != 0:
        return 1
    procs.append(subprocess.Popen([nginx, "-p", str(work), "-c", str(conf)]))

    def ready():
        state = work / "state.json"
        return state.exists() and '"active":"gateway"' in state.read_text()
    if not wait_until(ready, 30) or not wait_until(lambda: (work / "clock.sock").exists()):
        check(False, "the supervisor's gateway and the clock backend are up")
        return 1
    front = Front(nport, work / "access.log")
    if not wait_until(lambda: front.request("/cgi-bin/luci/")[0].status == 200):
        check(False, "nginx answers")
        return 1

    for part in (check_pages, check_sign_in_refusals, check_upload, check_download,
                 check_event_stream, check_websocket, check_early_hints, check_forwarding_headers,
                 check_targets):
        try:
            part(front)
        except (OSError, ValueError, KeyError) as e:
            check(False, part.__name__, f"{type(e).__name__}: {e}")

    log = (work / "error.log").read_text()
    check("buffered to a temporary file" not in log,
          "nginx keeps no request or answer in a temporary file",
          "\n".join(line for line in log.splitlines() if "temporary file" in line))

    if failures:
        print(f"{len(failures)} failed; nginx's error log:\n{log[-3000:]}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The demo front's stand-in of the sign-in bridge keeps the bridge's contract
(docs/operations.md): the session cookie with Path=/, HttpOnly and
SameSite=Lax, then a redirect to "return" only when that is a path on this
site, to /apps/ otherwise; the sign-in page carries the same target.

usage: demo_bridge_test.py
"""
import html
import json
import socket
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
BRIDGE = "/cgi-bin/luci/admin/services/corvanta_auth/auth"
# return as sent (null: no return at all), where the browser goes; the
# router's bridge (luci_inside.py) is held to the same table.
CASES = json.loads((TOP / "tests/fixtures/bridge-returns.json").read_text())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw)
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:] if ":" in line]
    return int(lines[0].split()[1]), fields, body.decode()


def main():
    port = free_port()
    front = subprocess.Popen(["/usr/bin/python3", str(TOP / "examples/demo_front.py"), str(port),
                              f"127.0.0.1:{free_port()}"])
    failures = 0
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        for sent, want in CASES:
            form = "" if sent is None else urllib.parse.urlencode({"return": sent})
            status, fields, _ = exchange(port, (
                f"POST {BRIDGE} HTTP/1.1\r\nHost: router.lan\r\nConnection: close\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                f"Content-Length: {len(form)}\r\n\r\n{form}").encode())
            location = [v for k, v in fields if k.lower() == "location"]
            cookies = [v for k, v in fields if k.lower() == "set-cookie"]
            ok = (status == 303 and location == [want] and cookies ==
                  ["corvanta_openwrt_sid=demo-session; Path=/; HttpOnly; SameSite=Lax"])
            # The sign-in page sends the same target on.
            query = "" if sent is None else "?" + urllib.parse.urlencode({"return": sent})
            status, _, body = exchange(port, (
                f"GET {BRIDGE}{query} HTTP/1.1\r\nHost: router.lan\r\nConnection: close\r\n\r\n"
            ).encode())
            ok = ok and status == 200 and (
                f'name="return" value="{html.escape(want)}"' in body)
            print(f"{'ok  ' if ok else 'FAIL'} return {sent!r} -> {want} "
                  f"(got {location}, {cookies})")
            failures += not ok
    finally:
        front.terminate()
        front.wait()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

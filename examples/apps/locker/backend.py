#!/usr/bin/env python3
"""The locker app's backend, on a unix socket. The app does its own
authentication (its manifest's auth mode is "passthrough"), so the gateway
lets requests through without a router session: POST /api/login with the
password "demo" gives a locker_session cookie, and GET /api/secret answers
only with that cookie (401 otherwise)."""
import json
import os
import secrets
import socketserver
import sys
from http.cookies import SimpleCookie
from http.server import BaseHTTPRequestHandler

PASSWORD = "demo"
SESSIONS = set()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, value, cookie=None):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        if cookie:
            self.send_header("Set-Cookie", cookie)
        self.end_headers()
        self.wfile.write(body)

    def session(self):
        cookies = SimpleCookie(self.headers.get("Cookie", ""))
        held = cookies.get("locker_session")
        return held is not None and held.value in SESSIONS

    def do_GET(self):
        if self.path.split("?")[0] != "/api/secret":
            return self.answer(404, {"error": "no such locker path"})
        if not self.session():
            return self.answer(401, {"error": "sign in to the locker first"})
        self.answer(200, {"secret": "the locker's own sign-in worked"})

    def do_POST(self):
        if self.path.split("?")[0] != "/api/login":
            return self.answer(404, {"error": "no such locker path"})
        length = int(self.headers.get("Content-Length") or 0)
        try:
            password = json.loads(self.rfile.read(length) or b"{}").get("password")
        except (ValueError, AttributeError):
            password = None
        if password != PASSWORD:
            return self.answer(401, {"error": "wrong password"})
        token = secrets.token_urlsafe(16)
        SESSIONS.add(token)
        prefix = self.headers.get("X-Forwarded-Prefix", "") or "/"
        self.answer(200, {"signedIn": True},
                    f"locker_session={token}; Path={prefix}; HttpOnly; SameSite=Strict")

    def address_string(self):
        return "unix"

    def log_message(self, fmt, *args):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if __name__ == "__main__":
    path = sys.argv[1]
    if os.path.exists(path):
        os.unlink(path)
    with Server(path, Handler) as server:
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass

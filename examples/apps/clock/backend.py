#!/usr/bin/env python3
"""The clock app's backend, on a unix socket: GET /api/time answers the time
as JSON once; GET /api/events sends it every second as a server-sent event
stream (text/event-stream) until the browser goes away."""
import json
import os
import socketserver
import sys
import time
from http.server import BaseHTTPRequestHandler


def now():
    return json.dumps({"time": time.strftime("%H:%M:%S")})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/api/time":
            body = now().encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif path == "/api/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                while True:
                    self.wfile.write(f"event: tick\ndata: {now()}\n\n".encode())
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass  # the browser went away
        else:
            self.send_error(404)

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

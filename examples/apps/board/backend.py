#!/usr/bin/env python3
"""The board app's backend on 127.0.0.1:<port>: it serves the whole app (the
manifest's "proxyMode" is "app-base"), its page at / and its data at
/api/stats. The gateway strips /apps/board ("pathMode" "strip-public-base")
and says where the app lives in X-Forwarded-Prefix."""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STARTED = time.time()
PAGE = """<!doctype html>
<html lang="en">
<meta charset="utf-8">
<title>Board</title>
<h1>Board</h1>
<p>Every path of this app is answered by its backend; nothing is a static file.</p>
<p>Served at <code>{path}</code> for the prefix <code>{prefix}</code>.</p>
<pre id="stats">…</pre>
<script>
  fetch('api/stats').then((r) => r.text()).then((t) => {{
    document.getElementById('stats').textContent = t;
  }});
</script>
</html>
"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/api/stats":
            stats = {"uptime": round(time.time() - STARTED), "pid": os.getpid()}
            self.answer(200, "application/json", json.dumps(stats).encode())
        elif path == "/":
            prefix = self.headers.get("X-Forwarded-Prefix", "")
            page = PAGE.format(path=path, prefix=prefix)
            self.answer(200, "text/html; charset=utf-8", page.encode())
        else:
            self.answer(404, "text/plain; charset=utf-8", b"not on the board\n")

    do_HEAD = do_GET

    def log_message(self, fmt, *args):
        pass


if __name__ == "__main__":
    # backend.py PORT [PORT_FILE]: with port 0 the system picks one, written
    # to PORT_FILE once it listens, so no other program can take it first.
    with ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler) as server:
        if len(sys.argv) > 2:
            with open(sys.argv[2] + ".tmp", "w") as f:
                f.write(str(server.server_address[1]))
            os.replace(sys.argv[2] + ".tmp", sys.argv[2])
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass

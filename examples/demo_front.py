#!/usr/bin/env python3
"""The demo's stand-in for the router's web front (nginx with LuCI).

On a router the supervisor sits behind nginx, whose /apps/ route (the
corvanta-app-entry-nginx package) shares LuCI's server block. This front
plays both on one address:

- /apps/ is forwarded to the supervisor's listener, streamed (server-sent
  events included), with the browser's Host kept; so is /healthz, which the
  router's route does not expose, so that the demo's readiness can be seen;
- the gateway's sign-in redirect lands on a stand-in of the authentication
  bridge page, which keeps the bridge's contract (docs/operations.md): it
  signs the browser in (here after a click, with the demo session), sets the
  session cookie (Path=/, HttpOnly, SameSite=Lax; Secure only over https,
  which the demo does not serve) to that session's ID, then sends the
  browser to its "return" target when that is a path on this site, and to
  /apps/ otherwise;
- /cgi-bin/luci/ is a stand-in of LuCI's main page;
- /console/ is the "device's own web interface" that the console example
  (an iframe app) is redirected to.

Usage: demo_front.py <listen port> <gateway host:port>
Standard library only; run with /usr/bin/python3.
"""
import html
import http.client
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

BRIDGE = "/cgi-bin/luci/admin/services/corvanta_auth/auth"
COOKIE = "corvanta_openwrt_sid"
SESSION = "demo-session"
FORWARDED = ("/apps/", "/healthz")
HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
              "trailer", "transfer-encoding", "upgrade"}


def safe_return(target):
    """Only a path on this site: one leading slash and no second one (//host
    names another site), and no backslash, control character or space
    anywhere (browsers read a backslash as a slash and drop tabs and line
    ends, so /\\host and "/<tab>/host" would name another site too)."""
    if (not target.startswith("/") or target[1:2] == "/"
            or any(c == "\\" or c <= " " or c == "\x7f" for c in target)):
        return "/apps/"
    return target


def page(title, body):
    return f"""<!doctype html>
<html lang="en">
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<title>{html.escape(title)}</title>
<style>
  body {{ font-family: system-ui, sans-serif; max-width: 36rem; margin: 3rem auto; padding: 0 1rem; }}
  button {{ font-size: 1rem; padding: .5rem 1.25rem; }}
  .note {{ color: #666; font-size: .9rem; }}
</style>
{body}
</html>
""".encode()


class Front(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    gateway = ("127.0.0.1", 19290)

    def do_GET(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_PUT(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def do_PATCH(self):
        self.route()

    def route(self):
        path = urlsplit(self.path).path
        if path == "/healthz" or any(path.startswith(p) for p in FORWARDED) or path == "/apps":
            return self.forward()
        if path == BRIDGE:
            return self.bridge()
        if path in ("/cgi-bin/luci", "/cgi-bin/luci/"):
            return self.answer(200, page("LuCI (demo stand-in)", """
<h1>LuCI</h1>
<p>On a router this is LuCI's main page. The demo has only the apps:
<a href="/apps/">open the app desktop</a>.</p>"""))
        if path.startswith("/console/"):
            return self.answer(200, page("Device console", f"""
<h1>Device console</h1>
<p>The device's own web interface, at its own address
(<code>{html.escape(self.headers.get("Host", ""))}</code>). The console app's
manifest takes this port from <code>uci</code>.</p>"""))
        if path == "/":
            return self.redirect("/apps/")
        self.answer(404, b"not found\n", "text/plain; charset=utf-8")

    def bridge(self):
        query = parse_qs(urlsplit(self.path).query)
        if self.command == "POST":
            length = int(self.headers.get("Content-Length") or 0)
            form = parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
            target = safe_return((form.get("return") or ["/apps/"])[0])
            # Plain HTTP only, so without Secure.
            return self.redirect(target, f"{COOKIE}={SESSION}; Path=/; HttpOnly; SameSite=Lax")
        target = safe_return((query.get("return") or ["/apps/"])[0])
        self.answer(200, page("Sign in", f"""
<h1>Sign in to the router</h1>
<p>The app desktop needs a router session. On a router this is LuCI's sign-in;
the demo signs you in with the session <code>{SESSION}</code>.</p>
<form method="post" action="{BRIDGE}">
  <input type="hidden" name="return" value="{html.escape(target)}">
  <button id="sign-in" type="submit">Sign in</button>
</form>
<p class="note">Afterwards you go back to <code>{html.escape(target)}</code>.</p>"""))

    def forward(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length else None
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        upstream = http.client.HTTPConnection(*self.gateway, timeout=60)
        try:
            upstream.request(self.command, self.path, body=body, headers=headers)
            answer = upstream.getresponse()
        except OSError as e:
            upstream.close()
            return self.answer(502, f"gateway unreachable: {e}\n".encode(),
                               "text/plain; charset=utf-8")
        try:
            # The gateway's own Date goes on; this front adds no Server.
            self.send_response_only(answer.status, answer.reason)
            sized = False
            for k, v in answer.getheaders():
                if k.lower() in HOP_BY_HOP:
                    continue
                sized = sized or k.lower() == "content-length"
                self.send_header(k, v)
            if not sized and self.command != "HEAD" and answer.status not in (204, 304):
                # Streamed to its end (an event stream, say): the end of the
                # connection ends the answer.
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            while self.command != "HEAD":
                chunk = answer.read1(65536)
                if not chunk:
                    break
                self.wfile.write(chunk)
                self.wfile.flush()
        except OSError:
            self.close_connection = True  # the browser went away
        finally:
            upstream.close()

    def redirect(self, target, cookie=None):
        self.send_response(303 if self.command == "POST" else 302)
        self.send_header("Location", target)
        if cookie:
            self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def answer(self, status, body, kind="text/html; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def log_message(self, fmt, *args):
        pass


def main():
    port = int(sys.argv[1])
    host, _, gateway_port = sys.argv[2].rpartition(":")
    Front.gateway = (host, int(gateway_port))
    ThreadingHTTPServer.daemon_threads = True
    with ThreadingHTTPServer(("127.0.0.1", port), Front) as server:
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()

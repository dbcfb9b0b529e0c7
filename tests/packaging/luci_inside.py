#!/usr/bin/python3
"""Inside the test router that luci_tier.sh lays out: OpenWrt's LuCI on
uhttpd, rpcd, ubusd and procd, Debian's nginx as the web front on
127.0.0.1:8080 with the package's route to the supervisor, the sign-in bridge
among LuCI's pages.

- procd: the init script starts the supervisor; a worker killed is replaced,
  a supervisor killed is respawned;
- the sign-in bridge's contract, point by point, with curl through nginx
  (and LuCI's own CGI entry for a request that came over https);
- the whole way in a headless Chromium: /apps/ without a session, the bridge,
  LuCI's sign-in form, the app with the cookie, the index, LuCI's sign-out,
  refused again;
- reload through procd's trigger after UCI changes (the route follows the
  listen address), and stop.

usage: luci_inside.py LOGDIR RETURNS_JSON (tests/fixtures/bridge-returns.json)
"""
import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

FRONT = "http://127.0.0.1:8080"
LUCI = "/cgi-bin/luci"
BRIDGE = LUCI + "/admin/services/corvanta_auth/auth"
SIGNIN = LUCI + "/admin/services/corvanta_auth/signin/"
DESKTOP = LUCI + "/admin/services/corvanta_desktop"
COOKIE = "corvanta_openwrt_sid"
ANONYMOUS = "0" * 32
SERVICE = "corvanta-app-entry"
INIT = "/etc/init.d/" + SERVICE
STATE = "/var/run/corvanta-app-entry/state.json"
LOCATIONS = "/etc/nginx/conf.d/corvanta-app-entry.locations"
PASS = os.environ.get("LUCI_PASS", "openwrt-test")
GUEST_PASS = "guest-test"
LOGDIR = sys.argv[1]

# return as sent (null: no return at all), where the browser goes; the
# demo's stand-in of the bridge is held to the same table.
RETURNS = json.loads(Path(sys.argv[2]).read_text())

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f"\n     {detail}"), flush=True)
    if not ok:
        failures.append(name)
    return ok


def wait(predicate, seconds=15):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def run(*args, check_rc=False):
    p = subprocess.run(args, capture_output=True, text=True)
    if check_rc and p.returncode != 0:
        raise RuntimeError(f"{args}: {p.returncode}: {p.stderr}")
    return p


def parse_head(raw):
    """status, [(lower-case name, value)], body of one answer (HTTP or CGI)."""
    head, _, body = raw.replace(b"\r\n", b"\n").partition(b"\n\n")
    lines = head.decode("utf-8", "replace").split("\n")
    if lines[0].startswith("HTTP/"):
        status, fields = int(lines[0].split()[1]), lines[1:]
    else:
        status, fields = 200, lines
    pairs = [(k.strip().lower(), v.strip()) for k, _, v in (f.partition(":") for f in fields if f)]
    for k, v in pairs:
        if k == "status":
            status = int(v.split()[0])
    return status, pairs, body.decode("utf-8", "replace")


def curl(path, *args, base=FRONT):
    p = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", *args, base + path],
                       capture_output=True)
    if p.returncode != 0:
        return 0, [], p.stderr.decode()
    return parse_head(p.stdout)


def field(pairs, name):
    return [v for k, v in pairs if k == name]


def login(user="root", password=PASS, path=LUCI + "/"):
    status, pairs, _ = curl(path, "--data-urlencode", f"luci_username={user}",
                            "--data-urlencode", f"luci_password={password}")
    for c in field(pairs, "set-cookie"):
        if c.startswith("sysauth_http="):
            return c.split(";")[0].split("=", 1)[1], status, pairs
    return None, status, pairs


def ubus(*args):
    p = run("ubus", *args)
    return json.loads(p.stdout) if p.returncode == 0 and p.stdout.strip() else None


def carried(target):
    return base64.urlsafe_b64encode(target.encode()).decode().rstrip("=")


def instance():
    """The service's instance as procd lists it, or None."""
    s = ubus("call", "service", "list", json.dumps({"name": SERVICE}))
    instances = (s or {}).get(SERVICE, {}).get("instances", {})
    return next(iter(instances.values()), None)


def state():
    try:
        with open(STATE) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def healthy(port):
    status, _, body = curl("/healthz", base=f"http://127.0.0.1:{port}")
    return status == 200 and '"gateway"' in body


def bridge_cookie(sid, secure=False):
    return f"{COOKIE}={sid}; Path=/; HttpOnly; SameSite=Lax" + ("; Secure" if secure else "")


# ---------------------------------------------------------------- procd start

def start():
    run("/etc/init.d/nginx", "start", check_rc=True)
    p = run(INIT, "start")
    check("init script start exits 0 with nothing on stderr", p.returncode == 0 and not p.stderr,
          p.stderr)
    inst = wait(lambda: (i := instance()) and i.get("running") and i)
    check("procd runs the supervisor with the shipped configuration's command line",
          inst and inst.get("command") == ["/usr/bin/corvanta-app-entry", "supervisor"]
          and inst.get("term_timeout") == 10
          and inst.get("respawn") == {"threshold": 3600, "timeout": 5, "retry": 5}, inst)
    check("the supervisor's gateway answers its health check",
          wait(lambda: healthy(19290) and state().get("active") == "gateway"), state())
    check("nginx runs under procd", wait(lambda: curl("/apps/")[0] == 302))
    return inst


def respawn():
    sup = instance()["pid"]
    worker = state().get("pid")
    os.kill(worker, signal.SIGKILL)
    after = wait(lambda: (s := state()).get("pid") not in (None, worker)
                 and s.get("active") == "gateway" and healthy(19290) and s)
    check("a killed worker is replaced by the supervisor",
          after and after.get("reason") == "fallback_restarted" and instance()["pid"] == sup,
          after)
    # A supervisor that ends (SIGTERM: it takes its worker with it) is
    # started again by procd after the respawn delay of 5 seconds.
    os.kill(sup, signal.SIGTERM)
    again = wait(lambda: (i := instance()) and i.get("running") and i["pid"] != sup and i, 20)
    check("a supervisor that ended is respawned by procd",
          again and wait(lambda: healthy(19290)), again)


# ------------------------------------------------------- the bridge's contract

def bridge_contract():
    anonymous = curl("/apps/hello/?tab=1")
    check("/apps/ without a session: 302 to the bridge with the return target",
          anonymous[0] == 302 and field(anonymous[1], "location")
          == [BRIDGE + "?return=%2Fapps%2Fhello%2F%3Ftab%3D1"], anonymous[:2])

    sid, status, pairs = login()
    if not check("LuCI's sign-in gives a session", sid, (status, pairs)):
        return
    for sent, want in RETURNS:
        query = "" if sent is None else "?" + urllib.parse.urlencode({"return": sent})
        first = curl(BRIDGE + query, "-H", f"Cookie: sysauth_http={sid}")
        hop = field(first[1], "location")
        second = curl(hop[0], "-H", f"Cookie: sysauth_http={sid}") if hop else (0, [], "")
        check(f"return {sent!r}: the session cookie, then {want!r}",
              first[0] == 302 and hop[0].startswith(SIGNIN) and second[0] == 302
              and field(second[1], "location") == [want]
              and field(second[1], "set-cookie") == [bridge_cookie(sid)],
              (first[:2], second[:2]))
        # The carried form is the browser's to change: the signed-in page
        # checks it again.
        forged = curl(SIGNIN + carried(sent or ""), "-H", f"Cookie: sysauth_http={sid}")
        check(f"return {sent!r} carried as it was sent goes to {want!r} too",
              forged[0] == 302 and field(forged[1], "location") == [want], forged[:2])
    garbage = curl(SIGNIN + "not*base64", "-H", f"Cookie: sysauth_http={sid}")
    check("a carried return that does not decode goes to /apps/",
          field(garbage[1], "location") == ["/apps/"], garbage[:2])

    # No LuCI session: LuCI's form first, and the return survives the sign-in
    # (LuCI's redirect after the POST keeps the path, not the query string).
    target = "/apps/hello/?a=1&b=2"
    first = curl(BRIDGE + "?" + urllib.parse.urlencode({"return": target}))
    page = field(first[1], "location")[0] if first[0] == 302 else ""
    form = curl(page)
    check("the bridge without a LuCI session shows LuCI's sign-in form",
          form[0] == 403 and field(form[1], "x-luci-login-required") == ["yes"]
          and "luci_password" in form[2] and not field(form[1], "set-cookie"), form[:2])
    fresh, status, pairs = login(path=page)
    check("LuCI's sign-in sends the browser back to the bridge, return and all",
          fresh and status == 302 and field(pairs, "location") == [page], (status, pairs))
    done = curl(page, "-H", f"Cookie: sysauth_http={fresh}")
    check("after the sign-in: the cookie of the new session, then the return target",
          done[0] == 302 and field(done[1], "location") == [target]
          and field(done[1], "set-cookie") == [bridge_cookie(fresh)], done[:2])
    admitted = curl("/apps/hello/", "-H", f"Cookie: {COOKIE}={fresh}")
    check("the gateway admits the cookie: the app's page",
          admitted[0] == 200 and "hello from the app" in admitted[2], admitted[:2])

    # Over https (LuCI's own CGI entry, with the environment a TLS front
    # gives it): the same cookie with Secure.
    env = dict(os.environ, HTTPS="on", REQUEST_METHOD="GET", SCRIPT_NAME=LUCI,
               PATH_INFO=SIGNIN[len(LUCI):] + carried("/apps/hello/"),
               HTTP_COOKIE=f"sysauth_https={fresh}", SERVER_PROTOCOL="HTTP/1.1",
               REMOTE_ADDR="127.0.0.1", HTTP_HOST="router.lan")
    cgi = subprocess.run(["/www/cgi-bin/luci"], env=env, capture_output=True, stdin=subprocess.DEVNULL)
    status, pairs, _ = parse_head(cgi.stdout)
    check("over https the cookie is Secure",
          status == 302 and field(pairs, "location") == ["/apps/hello/"]
          and field(pairs, "set-cookie") == [bridge_cookie(fresh, secure=True)],
          (status, pairs, cgi.stderr[-300:]))

    # rpcd's all-zero session, made to pass LuCI's own check (a token and the
    # desktop's access group): never handed out.
    ubus("call", "session", "set", json.dumps(
        {"ubus_rpc_session": ANONYMOUS, "values": {"token": "t" * 32, "username": "root"}}))
    ubus("call", "session", "grant", json.dumps(
        {"ubus_rpc_session": ANONYMOUS, "scope": "access-group",
         "objects": [["luci-app-corvanta-app-entry", "read"]]}))
    zero = curl(SIGNIN + carried("/apps/"), "-H", f"Cookie: sysauth_http={ANONYMOUS}")
    check("the all-zero session gets no cookie",
          zero[0] == 403 and not field(zero[1], "set-cookie")
          and "no signed-in LuCI session" in zero[2], zero)
    ubus("call", "session", "unset", json.dumps(
        {"ubus_rpc_session": ANONYMOUS, "keys": ["token", "username"]}))
    ubus("call", "session", "revoke", json.dumps(
        {"ubus_rpc_session": ANONYMOUS, "scope": "access-group",
         "objects": [["luci-app-corvanta-app-entry", "read"]]}))

    # The access group: root has it (rpcd's '*'), a user without it gets
    # neither the menu entry nor the cookie.
    menu = json.loads(curl(LUCI + "/admin/menu", "-H", f"Cookie: sysauth_http={sid}")[2] or "{}")
    entry = menu.get("children", {}).get("admin", {}).get("children", {}).get(
        "services", {}).get("children", {}).get("corvanta_desktop", {})
    check("the menu shows 'App desktop' under Services to root",
          entry.get("title") == "App desktop" and entry.get("satisfied"), entry)
    desk = curl(DESKTOP, "-H", f"Cookie: sysauth_http={sid}")
    check("the menu entry opens the desktop with the cookie",
          desk[0] == 302 and field(desk[1], "location") == ["/apps/"]
          and field(desk[1], "set-cookie") == [bridge_cookie(sid)], desk[:2])
    guest, status, pairs = login("guest", GUEST_PASS)
    if check("a second LuCI user signs in", guest, (status, pairs)):
        denied = curl(SIGNIN + carried("/apps/"), "-H", f"Cookie: sysauth_http={guest}")
        check("a user without the desktop's access group gets no cookie",
              denied[0] == 403 and not field(denied[1], "set-cookie"), denied[:2])
        menu = json.loads(curl(LUCI + "/admin/menu", "-H", f"Cookie: sysauth_http={guest}")[2]
                          or "{}")
        entry = menu.get("children", {}).get("admin", {}).get("children", {}).get(
            "services", {}).get("children", {}).get("corvanta_desktop", {})
        check("nor the menu entry", not entry.get("satisfied"), entry)


# ------------------------------------------------------------------- browser

class Browser:
    """Chromium over the DevTools protocol on a pipe (descriptors 3 and 4)."""

    def __init__(self, profile, log):
        # Above 4, so that placing them at 3 and 4 cannot overwrite one
        # with the other.
        to_r, self.w = (fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in os.pipe())
        self.r, from_w = (fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in os.pipe())
        # The binary itself: Debian's wrapper script, run by the router's
        # busybox sh, would not keep descriptors 3 and 4 for it.
        chromium = "/usr/lib/chromium/chromium"
        self.proc = subprocess.Popen(
            ["bash", "-c", f'exec "$0" "$@" 3<&{to_r} 4>&{from_w} {to_r}<&- {from_w}>&-',
             chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--remote-debugging-pipe", f"--user-data-dir={profile}",
             "about:blank"], pass_fds=(to_r, from_w), stdout=log, stderr=log)
        os.close(to_r)
        os.close(from_w)
        self.id, self.pending, self.session = 0, b"", None
        target = self.call("Target.createTarget", url="about:blank")
        self.session = self.call("Target.attachToTarget", targetId=target["targetId"],
                                 flatten=True)["sessionId"]

    def call(self, method, **params):
        self.id += 1
        message = {"id": self.id, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.w, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + 30
        while True:
            while b"\0" in self.pending:
                text, _, self.pending = self.pending.partition(b"\0")
                answer = json.loads(text)
                if answer.get("id") == self.id:
                    if "error" in answer:
                        raise RuntimeError(f"{method}: {answer['error']}")
                    return answer["result"]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.r], [], [], left)[0]:
                raise RuntimeError(f"{method}: no answer")
            chunk = os.read(self.r, 65536)
            if not chunk:
                raise RuntimeError(f"{method}: the browser went away")
            self.pending += chunk

    def eval(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                      awaitPromise=True)
        return None if "exceptionDetails" in r else r["result"].get("value")

    def wait(self, expression, seconds=20):
        return wait(lambda: self.eval(f"(() => {{ try {{ return !!({expression}); }} "
                                      "catch (e) { return false; } })()"), seconds)

    def go(self, url):
        self.call("Page.navigate", url=url)

    def cookies(self, url):
        return {c["name"]: c for c in self.call("Network.getCookies", urls=[url])["cookies"]}

    def close(self):
        try:
            self.call("Browser.close")
        except RuntimeError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.w)
        os.close(self.r)


def browser_flow():
    profile = tempfile.mkdtemp()
    with open(os.path.join(LOGDIR, "chromium.log"), "wb") as log:
        b = Browser(profile, log)
        try:
            walk(b)
        finally:
            b.close()
            shutil.rmtree(profile, ignore_errors=True)


def walk(b):
    sign_in_form = ("location.pathname.startsWith('%s') && "
                    "document.querySelector('.modal input[type=password]')" % SIGNIN)
    b.go(FRONT + "/apps/hello/?from=browser")
    if not check("browser: /apps/ without a session ends at LuCI's sign-in form",
                 b.wait(sign_in_form), b.eval("location.href")):
        return
    b.eval("document.querySelector('.modal input[type=password]').value = %s;"
           "document.querySelector('.modal button.cbi-button-positive').click()"
           % json.dumps(PASS))
    arrived = b.wait("location.pathname == '/apps/hello/' && location.search == '?from=browser'"
                     " && document.getElementById('hello')")
    check("browser: signed in with LuCI's form, it arrives at the app it asked for",
          arrived, b.eval("location.href + ' ' + document.title"))
    ours = b.cookies(FRONT + "/apps/hello/").get(COOKIE, {})
    luci = b.cookies(FRONT + LUCI + "/").get("sysauth_http", {})
    check("browser: the desktop's cookie holds the LuCI session, on /, HttpOnly, Lax",
          ours.get("value") and ours.get("value") == luci.get("value")
          and ours.get("path") == "/" and ours.get("httpOnly") and ours.get("sameSite") == "Lax"
          and not ours.get("secure") and ours.get("session"), (ours, luci))
    check("browser: LuCI's own cookie stays out of /apps/",
          "sysauth_http" not in b.cookies(FRONT + "/apps/hello/"))
    b.go(FRONT + "/apps/")
    check("browser: the index lists the app",
          b.wait("location.pathname == '/apps/' && document.body.innerHTML.includes('hello')"),
          b.eval("document.body.innerHTML.slice(0, 300)"))
    b.go(FRONT + LUCI + "/admin/logout")
    b.wait("document.querySelector('.modal input[type=password]')")
    gone = ubus("call", "session", "get", json.dumps({"ubus_rpc_session": ours.get("value")}))
    check("browser: LuCI's sign-out ends the session", gone is None, gone)
    # Refused again: the bridge's page answers with LuCI's sign-in (403). In a
    # tab that was signed in, LuCI's script shows it as "Session expired".
    b.go(FRONT + "/apps/hello/")
    check("browser: after the sign-out the app refuses it again, to LuCI's sign-in",
          b.wait("location.pathname.startsWith('%s') && document.querySelector('.modal') && "
                 "performance.getEntriesByType('navigation')[0].responseStatus == 403" % SIGNIN),
          b.eval("location.href + ' ' + document.body.innerHTML.slice(0, 2000)"))


# -------------------------------------------------------------- reload, stop

def config_change(package):
    # What reload_config sends for each configuration whose file changed.
    run("ubus", "call", "service", "event", json.dumps(
        {"type": "config.change", "data": {"package": package}}), check_rc=True)


def uci_set(option, value):
    run("uci", "set", f"{SERVICE}.main.{option}={value}", check_rc=True)
    run("uci", "commit", SERVICE, check_rc=True)


def settled(previous, seconds=3):
    """The instance once procd has had time to act on a trigger."""
    time.sleep(seconds)
    return instance()


def reload_and_stop():
    before = instance()
    config_change("network")
    config_change(SERVICE)
    same = settled(before)
    check("a config.change without a change leaves the supervisor running as it was",
          same and same["pid"] == before["pid"], (before, same))

    uci_set("listen", "127.0.0.1:19291")
    config_change(SERVICE)
    moved = wait(lambda: (i := instance()) and i.get("running") and i["pid"] != before["pid"]
                 and i, 20)
    check("after a UCI change procd's trigger restarts the supervisor with the new command line",
          moved and moved["command"] == ["/usr/bin/corvanta-app-entry", "supervisor",
                                         "-listen=127.0.0.1:19291"], moved)
    check("the new supervisor serves on the new address", wait(lambda: healthy(19291)))
    with open(LOCATIONS) as f:
        route = f.read()
    check("the nginx route follows the listen option",
          "proxy_pass http://127.0.0.1:19291/apps/;" in route and ":19290" not in route)
    sid, _, _ = login()
    routed = wait(lambda: (r := curl("/apps/hello/", "-H", f"Cookie: {COOKIE}={sid}"))[0] == 200
                  and r)
    check("nginx, reloaded, reaches the app on the new address", routed)

    run(INIT, "reload", check_rc=True)
    same = settled(moved, 2)
    check("a reload by hand with nothing changed restarts nothing",
          same and same["pid"] == moved["pid"], same)

    uci_set("enabled", "0")
    config_change(SERVICE)
    check("enabled 0 and the trigger: procd stops the supervisor",
          wait(lambda: instance() is None, 15) and state().get("active") == "stopped", state())
    uci_set("enabled", "1")
    config_change(SERVICE)
    check("enabled 1 and the trigger: it runs again",
          wait(lambda: (i := instance()) and i.get("running"), 15) and wait(lambda: healthy(19291)))

    sup = instance()["pid"]
    p = run(INIT, "stop")
    check("stop: no instance, the stopped record, no process, the address closed",
          p.returncode == 0 and wait(lambda: instance() is None)
          and wait(lambda: state().get("active") == "stopped")
          and wait(lambda: not os.path.exists(f"/proc/{sup}")) and not healthy(19291),
          (p.stderr, state()))


def add_guest():
    # A second LuCI user, with LuCI's base rights but not the desktop's.
    hashed = run("openssl", "passwd", "-1", GUEST_PASS, check_rc=True).stdout.strip()
    for cmd in (["add", "rpcd", "login"], ["set", f"rpcd.@login[-1].username=guest"],
                ["set", f"rpcd.@login[-1].password={hashed}"],
                ["add_list", "rpcd.@login[-1].read=luci-base"]):
        run("uci", *cmd, check_rc=True)
    run("uci", "commit", "rpcd", check_rc=True)


def main():
    add_guest()
    for part in (start, respawn, bridge_contract, browser_flow, reload_and_stop):
        try:
            part()
        except Exception as e:  # one part's breakage must not hide the others'
            check(f"{part.__name__} ran to its end", False, repr(e))
    print(f"luci tier: {'all as expected' if not failures else f'{len(failures)} failed'}"
          " with OpenWrt's LuCI, uhttpd, rpcd, ubusd and procd")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""Driving the page in a real window over WebDriver, for the window tests
(tests/shell/window_test.py: the shell with stand-in operations;
tests/app_window/app_window_test.py: the real uploader).

WebKitWebDriver launches the program with --automation; `WebDriver` opens a
session, runs scripts in the page and waits for its bridge calls. Around it:
the X tools (xdotool, xprop, ImageMagick's import) that find the window, its
folder dialog and its picture; a counting HTTP server that shows that the
page sent no request while trying to leave; and the running and reporting of
a list of test functions in one session, under a bound on the whole run.

Standard library only. Every wait is bounded; `WebDriver.close` kills the
driver and the app."""

import http.server
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

TITLE = "Vortanexa - Envio de XMLs"
DIALOG_TITLE = "Selecione a pasta com XMLs"
PAGE = "app://localhost/index.html"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(what, probe, seconds, every=0.1):
    """`probe()`'s first true value, polled every `every` seconds; fails
    after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(every)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def x11(*args, timeout=15):
    """Runs an X tool; returns its stdout."""
    out = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise Failure("%s failed: %s" % (" ".join(args), out.stderr.strip()))
    return out.stdout


class WebDriver:
    def __init__(self, binary, args):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", "--port=%d" % self.port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.base = "http://127.0.0.1:%d" % self.port
        self.session = None
        self.app_pid = None
        deadline = time.monotonic() + 15
        while True:
            try:
                self.request("GET", "/status", timeout=1)
                break
            except (OSError, urllib.error.URLError):
                if time.monotonic() > deadline:
                    raise Failure("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        reply = self.request("POST", "/session", caps, timeout=60)
        self.session = reply["sessionId"]
        self.request("POST", self.path("/timeouts"), {"script": 20000})
        self.wait_for_page()

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                return json.loads(reply.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise Failure("WebDriver %s %s: %s" % (method, path, e.read().decode()[:500]))

    def path(self, suffix):
        return "/session/%s%s" % (self.session, suffix)

    def run(self, script, *args):
        return self.request("POST", self.path("/execute/sync"),
                            {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.request("POST", self.path("/execute/async"),
                            {"script": script, "args": list(args)})

    def wait_for_page(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            state = self.run("return [document.readyState, location.href]")
            if state == ["complete", PAGE]:
                return
            time.sleep(0.1)
        raise Failure("the page did not load")

    def call(self, expression):
        """Evaluates `expression` (a bridge call) in the page and waits for
        its promise: {"ok": True, "json": ..., "keys": ...} or
        {"ok": False, "type": ..., "e": ...}."""
        script = """
          const done = arguments[arguments.length - 1];
          let p;
          try { p = (%s); } catch (e) { done({threw: String(e)}); return; }
          Promise.resolve(p).then(
            v => done({ok: true, json: JSON.stringify(v),
                       keys: v && typeof v === 'object' ? Object.keys(v) : null}),
            e => done({ok: false, type: typeof e, e: e}));
        """ % expression
        return self.run_async(script)

    def close(self):
        try:
            if self.session:
                self.request("DELETE", self.path(""), timeout=10)
        except Exception:
            pass
        for pid, group in ((self.proc.pid, True), (self.app_pid, False)):
            if not pid:
                continue
            try:
                if group:
                    os.killpg(pid, signal.SIGKILL)
                else:
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.proc.wait(timeout=10)
        # The next session (or test) finds its own window only once this
        # one's is gone: wait, bounded, for the killed program to end.
        deadline = time.monotonic() + 10
        while self.app_pid and os.path.exists("/proc/%d" % self.app_pid):
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)


def main_window(pid=None):
    """The one window titled TITLE; with `pid`, the one of that process."""
    where = ["--pid", str(pid)] if pid else []
    ids = x11("xdotool", "search", "--all", *where, "--name", "^%s$" % re.escape(TITLE)).split()
    check(len(ids) == 1, "one window titled %r, found %r" % (TITLE, ids))
    return ids[0]


def window_pid(win):
    return int(x11("xdotool", "getwindowpid", win).strip())


def grab_window(win, shot, every):
    """The window as X shows it, into `shot`. The first frames after
    loading may still be blank (one flat colour, a PNG of a few hundred
    bytes): grabs again, `every` seconds apart, until the page is painted,
    20 times at the most. The caller checks the picture."""
    for _ in range(20):
        x11("import", "-window", win, shot)
        if os.path.getsize(shot) > 4000:
            return
        time.sleep(every)


def open_folder_dialog(d, win):
    """Calls App.SelectFolder, whose answer lands in window.__folder
    (folder_answer), and waits for its dialog: it must be owned by the
    window `win`. Focuses the dialog and returns its id."""
    d.run("""
      window.__folder = null;
      App.SelectFolder().then(v => { window.__folder = {ok: true, v: v}; },
                              e => { window.__folder = {ok: false, e: e}; });
    """)
    dialog = x11("xdotool", "search", "--sync", "--name",
                 "^%s$" % re.escape(DIALOG_TITLE)).split()[0]
    owner = x11("xprop", "-id", dialog, "WM_TRANSIENT_FOR")
    check(owner.strip().endswith(hex(int(win))), "dialog owned by the window: " + owner)
    x11("xdotool", "windowfocus", "--sync", dialog)
    return dialog


def folder_answer(d):
    """How the SelectFolder of open_folder_dialog settled:
    {"ok": True, "v": path} or {"ok": False, "e": reason}."""
    return wait_until("SelectFolder's answer", lambda: d.run("return window.__folder"), 15)


class CountingServer:
    """An HTTP server on 127.0.0.1 that counts every request it gets."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(b"<p>remote</p>")

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def check_navigation_refused(d, attempts):
    """Runs each script of `attempts(url)` in the page, `url` being a
    counting server's: after each the page must still be the one loaded
    (a marker it holds survives), no request may have reached the server,
    and the bridge still answers afterwards."""
    remote = CountingServer()
    try:
        d.run("window.__marker = 'ainda aqui'")
        for attempt in attempts(remote.url):
            d.run(attempt)
            time.sleep(0.5)
            state = d.run("return [location.href, window.__marker]")
            check(state == [PAGE, "ainda aqui"], "%s left the page: %r" % (attempt, state))
        check(remote.hits == [], "remote requests were made: %r" % remote.hits)
        got = d.call("App.CheckResume()")
        check(got.get("ok") is True, "the bridge still answers afterwards: %r" % got)
    finally:
        remote.close()


def run_tests(tests, *args):
    """Calls each of `tests` with `args`, printing "ok" or "FAIL" and the
    reason; returns the names of those that failed."""
    failures = []
    for test in tests:
        try:
            test(*args)
            print("ok   %s" % test.__name__, flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append(test.__name__)
            print("FAIL %s: %s" % (test.__name__, e), flush=True)
    return failures


def run_session(binary, args, tests, *test_args, name="session"):
    """Opens a WebDriver session of `binary` started with `args`, and runs
    `tests` (run_tests) with the driver and `test_args`. The window's
    process is killed with the driver. A session that cannot start, or
    whose window is not found, is one failure: `name`."""
    failures = []
    driver = None
    try:
        driver = WebDriver(binary, args)
        driver.app_pid = window_pid(main_window())
        failures += run_tests(tests, driver, *test_args)
    except Exception as e:  # noqa: BLE001
        failures.append(name)
        print("FAIL %s: %s" % (name, e), flush=True)
    finally:
        if driver:
            driver.close()
    return failures


def bound_run(seconds):
    """Ends the whole run with a Failure after `seconds`, whatever hangs."""
    def on_alarm(*_):
        raise Failure("time out")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(seconds)


def report(failures):
    """Prints the outcome of the run; its exit status."""
    if failures:
        print("%d failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    print("all passed")
    return 0

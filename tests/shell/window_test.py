#!/usr/bin/env python3
"""The shell in a real window, driven over WebDriver.

Starts WebKitWebDriver, which launches vx-shell-harness with --automation (the
real GTK/WebKitGTK shell serving the real embedded page, with stand-in
operations; see harness_main.cc), and drives the page's bridge: each of the
seven calls resolves or rejects with the right value, malformed and unknown
calls are rejected, events reach a page listener in order, the page cannot
forge answers or replace the bridge, navigation away is refused, and the
folder dialog opens owned by the window and answers. One screenshot of the
window is kept in the artifacts folder.

Run under an X server (xvfb-run -a). Uses only the standard library plus the
X tools xdotool, xprop and ImageMagick's import. Every wait is bounded; the
driver and the app are killed on the way out.
"""

import argparse
import base64
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

TITLE = "Vortanexa - Envio de XMLs"
DIALOG_TITLE = "Selecione a pasta com XMLs"
PAGE = "app://localhost/index.html"
OPERATIONS = ["Login", "CheckResume", "SelectFolder", "StartProcess", "ClearResume",
              "ServerInfo", "SetServer"]
SERVER_INFO = {"server": "https://api.exemplo.com.br", "source": "default",
               "origin": "padrao desta versao", "error": "", "warning": ""}
EVENTS = 300  # kEvents of the harness
RESUME_INFO = {
    "has_pending": True,
    "folder": 'C:\\XMLs\\"aspas" </script> \u2028 fim',
    "batches_sent": 3,
    "batches_total": 0,
    "total_xml": 4500,
}
HOSTILE = [
    '"); window.pwned = 1; ("',
    "'; window.pwned = 1; '",
    "</script><script>window.pwned = 1</script>",
    "linha\nquebra \u2028 \u2029 fim",
    "barra\\invertida\\",
    "acentua\u00e7\u00e3o \U0001F4C1",
]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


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


def main_window():
    ids = x11("xdotool", "search", "--name", "^%s$" % re.escape(TITLE)).split()
    check(len(ids) == 1, "one window titled %r, found %r" % (TITLE, ids))
    return ids[0]


# ---- Tests against the harness as the product offers the page ----

def test_window(d, artifacts):
    win = main_window()
    d.app_pid = int(x11("xdotool", "getwindowpid", win).strip())
    geometry = x11("xdotool", "getwindowgeometry", win)
    check("Geometry: 500x650" in geometry, "window size: " + geometry)
    # Centred on the 1280x1024 screen of xvfb-run -s (no window manager).
    check("Position: 390,187" in geometry, "window position: " + geometry)
    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, "shell-window.png")
    try:
        # The first frames after loading may still be blank (one flat
        # colour, a PNG of a few hundred bytes): wait for the page's paint.
        for _ in range(20):
            x11("import", "-window", win, shot)
            if os.path.getsize(shot) > 4000:
                break
            time.sleep(0.5)
    except (Failure, FileNotFoundError):
        # The web view's own picture, when ImageMagick is missing.
        png = d.request("GET", d.path("/screenshot"))
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
    check(os.path.getsize(shot) > 4000, "the window shows the page (%s)" % shot)


def test_bridge_shape(d, artifacts):
    shape = d.run("""
      const out = {};
      out.app = Object.getOwnPropertyNames(App);
      out.events = Object.getOwnPropertyNames(AppEvents);
      out.frozen = Object.isFrozen(App) && Object.isFrozen(AppEvents);
      const desc = Object.getOwnPropertyDescriptor(window, 'App');
      out.fixed = !desc.writable && !desc.configurable;
      const login = App.Login;
      try { (function () { 'use strict'; App.Login = () => 1; })(); } catch (e) {}
      try { window.App = {Login: () => 1}; } catch (e) {}
      try { delete window.App; } catch (e) {}
      out.kept = window.App.Login === login;
      out.source = /[0-9a-f]{32}/.test(
          String(__vxBridge.settle) + String(__vxBridge.emit) + String(App.Login));
      out.footer = document.querySelector('#screen-login .footer').textContent;
      return out;
    """)
    check(shape["app"] == OPERATIONS, "window.App offers exactly the seven: %r" % shape["app"])
    check(shape["events"] == ["on"], "window.AppEvents offers only on: %r" % shape["events"])
    check(shape["frozen"] and shape["fixed"] and shape["kept"], "bridge replaceable: %r" % shape)
    check(not shape["source"], "the bridge key shows in function sources")
    check(shape["footer"] == "www.vortanexa.com.br", "the page's own script did not run")


def test_calls(d, artifacts):
    cases = [
        ('App.Login("a@b.c", "certa")', True, None),
        ("App.CheckResume()", True, RESUME_INFO),
        ("App.ClearResume()", True, None),
        ("App.ServerInfo()", True, SERVER_INFO),
    ]
    for text in HOSTILE:
        cases.append(("App.Login(%s, \"errada\")" % json.dumps(text), False, "falha: " + text))
        cases.append(("App.SetServer(%s)" % json.dumps(text), True,
                      dict(SERVER_INFO, server=text, source="config")))
    malformed = {
        'App.Login(1, 2)': "Login",
        'App.Login("a@b.c")': "Login",
        'App.Login("a@b.c", "certa", "extra")': "Login",
        'App.Login(10n, "certa")': "Login",
        'App.CheckResume(1)': "CheckResume",
        'App.SelectFolder(undefined)': "SelectFolder",
        'App.StartProcess("C:\\\\XML", "true")': "StartProcess",
        'App.StartProcess("C:\\\\XML")': "StartProcess",
        'App.ClearResume({})': "ClearResume",
        'App.ServerInfo("x")': "ServerInfo",
        'App.SetServer()': "SetServer",
        'App.SetServer(443)': "SetServer",
    }
    for expression, name in malformed.items():
        cases.append((expression, False, "argumentos invalidos para " + name))

    for expression, ok, want in cases:
        got = d.call(expression)
        if ok:
            check(got.get("ok") is True, "%s resolves: %r" % (expression, got))
            check(json.loads(got["json"]) == want, "%s value: %r" % (expression, got))
            if isinstance(want, dict):
                check(got["keys"] == list(want), "%s key order: %r" % (expression, got["keys"]))
        else:
            check(got.get("ok") is False and got.get("type") == "string" and got["e"] == want,
                  "%s rejects with %r: %r" % (expression, want, got))
    check(d.run("return window.pwned === undefined"), "a message text ran as code")


def test_calls_overlap(d, artifacts):
    got = d.call('Promise.all([App.Login("espera@teste", "certa"),'
                 ' App.Login("libera@teste", "certa")])')
    check(got.get("ok") is True, "calls run concurrently: %r" % got)


def test_events_in_order(d, artifacts):
    got = d.run_async("""
      const done = arguments[arguments.length - 1];
      const seen = [], other = [];
      AppEvents.on('process:progress', () => { throw new Error('listener fails'); });
      AppEvents.on('process:progress', p => {
        seen.push(p);
        if (p.done) done({seen: seen, other: other});
      });
      AppEvents.on('other:event', v => other.push(v));
      App.StartProcess('C:\\\\pasta "x"', true).then(v => { if (v !== null) done({bad: v}); },
                                                   e => done({bad: e}));
    """)
    check("bad" not in got, "StartProcess resolves null: %r" % got)
    seqs = [p["seq"] for p in got["seen"]]
    check(seqs == list(range(EVENTS)), "events in order: %r" % seqs[:20])
    check([p["done"] for p in got["seen"]] == [False] * (EVENTS - 1) + [True], "done only last")
    check(all(p["folder"] == 'C:\\pasta "x"' and p["resume"] is True for p in got["seen"]),
          "arguments arrive intact")
    check(got["other"] == ["outro"], "events reach only their own listeners: %r" % got["other"])


def test_forged_answers(d, artifacts):
    got = d.run_async("""
      const done = arguments[arguments.length - 1];
      let heard = 0;
      AppEvents.on('process:progress', () => heard++);
      const pending = App.Login('espera@teste', 'certa');
      for (let id = 1; id < 500; id++) {
        __vxBridge.settle('0123456789abcdef0123456789abcdef', id, false, 'forjado');
        __vxBridge.settle(undefined, id, true, '"forjado"');
      }
      __vxBridge.emit('', 'process:progress', '{}');
      App.Login('libera@teste', 'certa');
      pending.then(v => done({ok: true, v: v, heard: heard}), e => done({ok: false, e: e}));
    """)
    check(got == {"ok": True, "v": None, "heard": 0}, "forged answers or events took: %r" % got)


def test_hijacked_globals(d, artifacts):
    got = d.run_async("""
      const done = arguments[arguments.length - 1];
      const saved = [JSON.stringify, JSON.parse, Reflect.apply, window.webkit.messageHandlers];
      const channel = window.webkit.messageHandlers.vxBridge;
      const post = channel.postMessage;
      const restore = () => {
        JSON.stringify = saved[0]; JSON.parse = saved[1]; Reflect.apply = saved[2];
        channel.postMessage = post;
        delete Object.prototype.toJSON;
      };
      const boom = () => { throw new Error('hijacked'); };
      JSON.stringify = boom; JSON.parse = boom; Reflect.apply = boom;
      channel.postMessage = boom;
      Object.prototype.toJSON = () => 'hijacked';
      Promise.all([App.CheckResume(), App.Login('a@b.c', 'errada').catch(e => 'rejected: ' + e)])
        .then(v => { restore(); done({ok: true, v: [v[0].folder, v[1]]}); },
              e => { restore(); done({ok: false, e: String(e)}); });
    """)
    check(got == {"ok": True, "v": [RESUME_INFO["folder"], "rejected: falha: a@b.c"]},
          "the bridge depends on page globals: %r" % got)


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


def test_navigation_refused(d, artifacts):
    remote = CountingServer()
    try:
        u = remote.url
        attempts = [
            "location.href = '%s/nav'" % u,
            "location.assign('file:///etc/hostname')",
            "location.href = 'about:blank'",
            "location.href = 'app://other/index.html'",
            "window.open('%s/popup')" % u,
            "(() => { const a = document.createElement('a'); a.href = '%s/link';"
            " document.body.appendChild(a); a.click(); })()" % u,
            "(() => { const f = document.createElement('form'); f.method = 'post';"
            " f.action = '%s/form'; document.body.appendChild(f); f.submit(); })()" % u,
            "(() => { const f = document.createElement('form'); f.action = 'index.html';"
            " const i = document.createElement('input'); i.name = 'senha'; i.value = 'x';"
            " f.appendChild(i); document.body.appendChild(f); f.submit(); })()",
            "(() => { const i = document.createElement('iframe'); i.src = '%s/frame';"
            " document.body.appendChild(i); })()" % u,
            "(() => { const i = new Image(); i.src = '%s/img.png';"
            " document.body.appendChild(i); })()" % u,
            "(() => { const l = document.createElement('link'); l.rel = 'stylesheet';"
            " l.href = '%s/style.css'; document.head.appendChild(l); })()" % u,
            "fetch('%s/fetch').catch(() => {})" % u,
            "(() => { try { new WebSocket('%s/ws'.replace('http', 'ws')); } catch (e) {} })()"
            % u,
        ]
        d.run("window.__marker = 'ainda aqui'")
        for attempt in attempts:
            d.run(attempt)
            time.sleep(0.5)
            state = d.run("return [location.href, window.__marker]")
            check(state == [PAGE, "ainda aqui"], "%s left the page: %r" % (attempt, state))
        check(remote.hits == [], "remote requests were made: %r" % remote.hits)
        got = d.call("App.CheckResume()")
        check(got.get("ok") is True, "the bridge still answers afterwards: %r" % got)
    finally:
        remote.close()


def test_folder_dialog(d, artifacts):
    win = main_window()
    start = """
      window.__folder = null;
      App.SelectFolder().then(v => { window.__folder = {ok: true, v: v}; },
                              e => { window.__folder = {ok: false, e: e}; });
    """

    def open_dialog():
        d.run(start)
        dialog = x11("xdotool", "search", "--sync", "--name",
                     "^%s$" % re.escape(DIALOG_TITLE)).split()[0]
        owner = x11("xprop", "-id", dialog, "WM_TRANSIENT_FOR")
        check(owner.strip().endswith(hex(int(win))), "dialog owned by the window: " + owner)
        x11("xdotool", "windowfocus", "--sync", dialog)
        return dialog

    def result():
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            got = d.run("return window.__folder")
            if got is not None:
                return got
            time.sleep(0.1)
        raise Failure("SelectFolder did not answer")

    open_dialog()
    x11("xdotool", "key", "Escape")
    got = result()
    check(got == {"ok": True, "v": ""}, "cancelling resolves empty text: %r" % got)

    with tempfile.TemporaryDirectory(prefix="vx-shell-") as tmp:
        folder = os.path.join(tmp, "Notas Fiscais 2024")
        os.mkdir(folder)
        open_dialog()
        # Leave the "Recent" view (home folder), type the folder's path into
        # the location bar, enter it, then "_Selecionar" picks the folder
        # being shown.
        for keys in (["key", "alt+Home"], ["key", "ctrl+l"],
                     ["type", "--delay", "20", folder + "/"], ["key", "Return"],
                     ["key", "alt+s"]):
            x11("xdotool", *keys)
            time.sleep(1.0 if keys[-1] == "Return" else 0.5)
        got = result()
        check(got == {"ok": True, "v": folder}, "choosing resolves the full path: %r" % got)


def test_no_context_menu(d, artifacts):
    win = main_window()
    before = x11("xwininfo", "-root", "-children")
    x11("xdotool", "mousemove", "--window", win, "250", "300", "click", "3")
    x11("xdotool", "key", "--window", win, "ctrl+shift+i")
    time.sleep(1)
    after = x11("xwininfo", "-root", "-children")
    check(before == after, "a menu or inspector opened:\n" + after)


# ---- The page calls an operation the back end does not serve ----

def test_unknown_operation(d, artifacts):
    got = d.call("App.Logout()")
    check(got == {"ok": False, "type": "string", "e": "operacao desconhecida: Logout"},
          "unknown operation rejected: %r" % got)


# ---- Without WebDriver (a crash of the page ends a WebDriver session) ----

def test_page_comes_back_after_crash(binary, artifacts):
    """Types into the page, kills its web process, and waits for the page as
    first loaded: a blank window or the last frame (with the text) would
    never match it."""
    app = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)

    def grab():
        out = subprocess.run(["import", "-window", main_window(), "rgb:-"],
                             capture_output=True, timeout=10)
        return out.stdout if out.returncode == 0 else b""

    def painted(raw):
        return len({raw[i:i + 3] for i in range(0, len(raw) - 2, 3 * 101)}) > 3

    # Each wait is for a frame, bounded only so that a regression fails with
    # its message: on loaded cores one screen grab alone can take seconds.
    def wait_for(cond, what, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                raw = grab()
                if cond(raw):
                    return raw
            except (Failure, subprocess.TimeoutExpired):
                pass
            time.sleep(0.2)
        raise Failure(what)

    try:
        wait_for(painted, "the page did not show")
        win = main_window()
        x11("xdotool", "mousemove", "--window", win, "5", "5")
        time.sleep(1)
        first = wait_for(painted, "the page did not show again after the pointer moved off")
        x11("xdotool", "mousemove", "--window", win, "250", "270", "click", "1")
        x11("xdotool", "type", "--delay", "20", "marcador")
        x11("xdotool", "mousemove", "--window", win, "5", "5")
        wait_for(lambda raw: painted(raw) and raw != first, "typing did not show")
        page = x11("xdotool", "search", "--name", "^WebKitWebProcess$").split()
        check(len(page) == 1, "one web process window: %r" % page)
        os.kill(int(x11("xdotool", "getwindowpid", page[0]).strip()), signal.SIGKILL)
        wait_for(lambda raw: raw == first, "the page did not come back")
    finally:
        os.killpg(app.pid, signal.SIGKILL)
        app.wait(timeout=10)


def run_session(binary, args, tests, artifacts):
    failures = []
    driver = None
    try:
        driver = WebDriver(binary, args)
        for test in tests:
            try:
                test(driver, artifacts)
                print("ok   %s" % test.__name__, flush=True)
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append(test.__name__)
                print("FAIL %s: %s" % (test.__name__, e), flush=True)
        if driver.app_pid is None:
            try:
                driver.app_pid = int(x11("xdotool", "getwindowpid", main_window()).strip())
            except Exception:
                pass
    except Exception as e:  # noqa: BLE001
        failures.append("session %r" % args)
        print("FAIL session %r: %s" % (args, e), flush=True)
    finally:
        if driver:
            driver.close()
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--release", action="store_true",
                        help="the build has no context menu or inspector")
    opts = parser.parse_args()

    # Bound the whole run, whatever hangs.
    def on_alarm(*_):
        raise Failure("time out")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(200)

    tests = [test_window, test_bridge_shape, test_calls, test_calls_overlap,
             test_events_in_order, test_forged_answers, test_hijacked_globals,
             test_navigation_refused, test_folder_dialog]
    if opts.release:
        tests.append(test_no_context_menu)
    failures = run_session(opts.harness, ["--automation"], tests, opts.artifacts)
    failures += run_session(opts.harness, ["--automation", "--expose=Logout"],
                            [test_unknown_operation], opts.artifacts)
    try:
        test_page_comes_back_after_crash(opts.harness, opts.artifacts)
        print("ok   test_page_comes_back_after_crash", flush=True)
    except Exception as e:  # noqa: BLE001
        failures.append("test_page_comes_back_after_crash")
        print("FAIL test_page_comes_back_after_crash: %s" % e, flush=True)
    if failures:
        print("%d failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

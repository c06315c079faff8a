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
X tools xdotool, xprop and ImageMagick's import; the WebDriver session and
the X helpers are tests/testlib/window_driver.py's. Every wait is bounded;
the driver and the app are killed on the way out.
"""

import argparse
import base64
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "testlib"))
from window_driver import (Failure, bound_run, check, check_navigation_refused,  # noqa: E402
                           folder_answer, grab_window, main_window, open_folder_dialog, report,
                           run_session, run_tests, window_pid, x11)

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


# ---- Tests against the harness as the product offers the page ----

def test_window(d, artifacts):
    win = main_window()
    d.app_pid = window_pid(win)
    geometry = x11("xdotool", "getwindowgeometry", win)
    check("Geometry: 500x650" in geometry, "window size: " + geometry)
    # Centred on the 1280x1024 screen of xvfb-run -s (no window manager).
    check("Position: 390,187" in geometry, "window position: " + geometry)
    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, "shell-window.png")
    try:
        grab_window(win, shot, 0.5)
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


def test_navigation_refused(d, artifacts):
    check_navigation_refused(d, lambda u: [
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
    ])


def test_folder_dialog(d, artifacts):
    win = main_window()
    open_folder_dialog(d, win)
    x11("xdotool", "key", "Escape")
    got = folder_answer(d)
    check(got == {"ok": True, "v": ""}, "cancelling resolves empty text: %r" % got)

    with tempfile.TemporaryDirectory(prefix="vx-shell-") as tmp:
        folder = os.path.join(tmp, "Notas Fiscais 2024")
        os.mkdir(folder)
        open_folder_dialog(d, win)
        # Leave the "Recent" view (home folder), type the folder's path into
        # the location bar, enter it, then "_Selecionar" picks the folder
        # being shown.
        for keys in (["key", "alt+Home"], ["key", "ctrl+l"],
                     ["type", "--delay", "20", folder + "/"], ["key", "Return"],
                     ["key", "alt+s"]):
            x11("xdotool", *keys)
            time.sleep(1.0 if keys[-1] == "Return" else 0.5)
        got = folder_answer(d)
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
        out = subprocess.run(["import", "-window", main_window(app.pid), "rgb:-"],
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
        win = main_window(app.pid)
        x11("xdotool", "mousemove", "--window", win, "5", "5")
        time.sleep(1)
        first = wait_for(painted, "the page did not show again after the pointer moved off")
        x11("xdotool", "mousemove", "--window", win, "250", "270", "click", "1")
        x11("xdotool", "type", "--delay", "20", "marcador")
        x11("xdotool", "mousemove", "--window", win, "5", "5")
        wait_for(lambda raw: painted(raw) and raw != first, "typing did not show")
        page = x11("xdotool", "search", "--name", "^WebKitWebProcess$").split()
        check(len(page) == 1, "one web process window: %r" % page)
        os.kill(window_pid(page[0]), signal.SIGKILL)
        wait_for(lambda raw: raw == first, "the page did not come back")
    finally:
        os.killpg(app.pid, signal.SIGKILL)
        app.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--release", action="store_true",
                        help="the build has no context menu or inspector")
    opts = parser.parse_args()
    bound_run(200)

    tests = [test_window, test_bridge_shape, test_calls, test_calls_overlap,
             test_events_in_order, test_forged_answers, test_hijacked_globals,
             test_navigation_refused, test_folder_dialog]
    if opts.release:
        tests.append(test_no_context_menu)
    failures = []
    for args, session in ((["--automation"], tests),
                          (["--automation", "--expose=Logout"], [test_unknown_operation])):
        failures += run_session(opts.harness, args, session, opts.artifacts,
                                name="session %r" % args)
    failures += run_tests([test_page_comes_back_after_crash], opts.harness, opts.artifacts)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())

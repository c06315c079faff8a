#!/usr/bin/env python3
"""The real uploader in a real window, against the development server.

Starts `vortanexa-devserver`, generates a folder of documents with
`vortanexa-gentree`, and drives `vortanexa-uploader --automation` over
WebKitWebDriver (the session and X helpers of tests/testlib/window_driver.py,
which the shell's own window test uses too). Two sessions:

- the bridge: each of the five operations answers with the right value, an
  unknown operation or malformed arguments are rejected, progress events of a
  real upload reach a page listener in order with the final record last, and
  navigation away from the page is refused;
- the page: sign-in through the form, the resume dialog offered by a pre-seeded
  state file, "Continuar", the processing section while the server is slow,
  and the done section, whose counters are checked against the archives the
  server stored; then "Continuar" of a session whose folder is gone: the
  alert, the folder choice again, and the session still pending;
- the server's address: the login screen shows the one config.json names,
  an address that is not safe is refused under the field and saves nothing,
  and a changed address is saved to config.json and takes the next sign-in
  to the other server (whose account alone accepts it).

Screenshots of the window in its states go to the artifacts folder:
window-login.png, window-folder.png, window-resume.png, window-processing.png,
window-done.png, window-missing-folder.png and window-server-refused.png.

Run under an X server (xvfb-run -a). Every wait is bounded; the driver, the
app and the server are killed on the way out.
"""

import argparse
import errno
import json
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "testlib"))
from window_driver import (PAGE, Failure, bound_run, check, check_navigation_refused,  # noqa: E402
                           folder_answer, grab_window, main_window, open_folder_dialog, report,
                           run_session, wait_until, x11)

EMAIL = "ana@exemplo.com.br"
PASSWORD = "s3nh@ secreta"
OPERATIONS = ["Login", "CheckResume", "SelectFolder", "StartProcess", "ClearResume",
              "ServerInfo", "SetServer"]
# An account that only the second server of the server session knows.
OTHER_EMAIL = "bia@outro-escritorio.com.br"
OTHER_PASSWORD = "outra s3nha"
PROGRESS_KEYS = ["scanned_xmls", "valid_found", "ignored_found", "scan_done",
                 "batches_sent", "files_sent", "errors", "done"]
RESUME_KEYS = ["has_pending", "folder", "batches_sent", "batches_total", "total_xml"]
NO_RESUME = {"has_pending": False, "folder": "", "batches_sent": 0, "batches_total": 0,
             "total_xml": 0}
KEPT_FILES = 2345  # two batches of up to 2,000
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Server:
    """vortanexa-devserver on loopback with one account, storing into `store`."""

    def __init__(self, binary, store, delay_ms, account=(EMAIL, PASSWORD)):
        self.store = pathlib.Path(store)
        self.proc = subprocess.Popen(
            [binary, "--account", "%s:%s" % account, "--store", str(store),
             "--quiet", "--delay-ms", str(delay_ms)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().strip()
        check(self.url.startswith("http://127.0.0.1:"), "devserver URL: %r" % self.url)

    def port(self):
        return int(self.url.rsplit(":", 1)[1])

    def archives(self):
        """{archive file name: [entry names]} of every stored archive."""
        out = {}
        if not self.store.is_dir():
            return out
        for arc in sorted(self.store.iterdir()):
            if arc.name.startswith("."):
                continue
            with zipfile.ZipFile(arc) as z:
                check(z.testzip() is None, "stored archive %s is damaged" % arc.name)
                out[arc.name] = [info.filename for info in z.infolist()]
        return out

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


class Tree:
    """A generated folder and what the scan must find in it."""

    def __init__(self, gentree, path):
        self.path = str(path)
        subprocess.run([gentree, "--files", str(KEPT_FILES), "--folders", "7", "--bytes", "3000",
                        "--mixed", self.path], check=True, capture_output=True, timeout=120)
        xml = [p for p in pathlib.Path(path).rglob("*") if p.name.endswith(".xml")]
        self.kept = sorted(p.name for p in xml if p.name.startswith("NFe"))
        self.scanned = len(xml)
        self.ignored = self.scanned - len(self.kept)
        check(len(self.kept) == KEPT_FILES and self.ignored > 0, "generated tree: %d kept, %d "
              "ignored" % (len(self.kept), self.ignored))


def pt_br(n):
    """A count as the page writes it: digits grouped by three with "."."""
    return "{:,}".format(n).replace(",", ".")


def write_state(appdata, **fields):
    state = {"session_id": "0badcafe-1111-4222-8333-444455556666", "folder": "",
             "server": "http://127.0.0.1:1", "started_at": "2025-01-02T03:04:05.5-03:00",
             "total_xml": 0, "total_ignored": 0, "batches_sent": 0, "batches_total": 0,
             "sent_files": {}, "errors": None}
    state.update(fields)
    path = state_path(appdata)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(state, indent=2))
    return state


def state_path(appdata):
    return pathlib.Path(appdata) / "Vortanexa" / "upload-state.json"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", "%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


def screenshot(artifacts, name):
    """The window as X shows it, into artifacts/name; it must be the full
    500 x 650 window with the page painted."""
    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, name)
    win = main_window()
    # Let transitions (0.2 to 0.3 s) settle before the picture.
    time.sleep(0.5)
    grab_window(win, shot, 0.3)
    check(png_size(shot) == (500, 650), "%s is %r, not the 500x650 window" % (name, png_size(shot)))
    check(os.path.getsize(shot) > 4000, "the window shows the page (%s)" % shot)
    return shot


class Page:
    """The page of one WebDriver session, by element ids."""

    def __init__(self, driver):
        self.d = driver

    def element(self, css):
        found = self.d.request("POST", self.d.path("/element"),
                               {"using": "css selector", "value": css})
        return found[ELEMENT]

    def click(self, css):
        self.d.request("POST", self.d.path("/element/%s/click" % self.element(css)), {})

    def type(self, css, text):
        el = self.element(css)
        self.d.request("POST", self.d.path("/element/%s/clear" % el), {})
        self.d.request("POST", self.d.path("/element/%s/value" % el), {"text": text})

    def texts(self, *ids):
        return self.d.run("return arguments[0].map(id => document.getElementById(id).textContent)",
                          list(ids))

    def shown(self, element_id):
        """True when the element and all its ancestors are displayed."""
        return self.d.run("""
          for (let el = document.getElementById(arguments[0]); el; el = el.parentElement) {
            if (getComputedStyle(el).display === 'none') return false;
          }
          return true;
        """, element_id)

    def wait_shown(self, element_id, seconds=20):
        wait_until(element_id + " shown", lambda: self.shown(element_id), seconds)


# ---- Session 1: the bridge of the real app ----

def test_bridge_shape(d, ctx):
    got = d.run("return [Object.getOwnPropertyNames(window.App),"
                " Object.getOwnPropertyNames(window.AppEvents)]")
    check(got == [OPERATIONS, ["on"]], "window.App offers exactly the seven: %r" % got)


def test_unknown_and_malformed_calls(d, ctx):
    # A fresh document numbers its calls from 1; the page's own script makes
    # one, ServerInfo at load (id 1), and none other until the user acts. An
    # envelope for an operation the bridge does
    # not offer is posted straight to the channel under the id that the next
    # real call takes, in the same turn: the back end's rejection of the
    # unknown operation then settles that call, which proves the back end
    # answered it (an envelope it ignored would let the call resolve).
    d.run("window.__oldDocument = true; location.reload()")
    wait_until("the reloaded page", lambda: d.run(
        "return document.readyState === 'complete' && window.__oldDocument === undefined"
        " && location.href") == PAGE, 20)
    next_id = 2
    for name in ["Logout", "startup", "runProcess", "login", "__proto__", ""]:
        got = d.call("""(() => {
          window.webkit.messageHandlers.vxBridge.postMessage(
              '{"id":%d,"method":' + JSON.stringify(%s) + ',"args":[]}');
          return App.CheckResume();
        })()""" % (next_id, json.dumps(name)))
        next_id += 1
        want = "operacao desconhecida: " + name
        check(got == {"ok": False, "type": "string", "e": want},
              "unknown operation %r: want a rejection %r, got %r" % (name, want, got))

    malformed = [
        ('App.Login("%s")' % EMAIL, "Login"),
        ('App.Login("%s", 123)' % EMAIL, "Login"),
        ('App.StartProcess("/tmp", "true")', "StartProcess"),
        ('App.CheckResume("extra")', "CheckResume"),
        ('App.SetServer()', "SetServer"),
        ('App.SetServer(8080)', "SetServer"),
    ]
    for expression, name in malformed:
        got = d.call(expression)
        want = "argumentos invalidos para " + name
        check(got == {"ok": False, "type": "string", "e": want},
              "%s: want a rejection %r, got %r" % (expression, want, got))


def test_login(d, ctx):
    # The good sign-in in the middle: the bad one after it must leave the
    # uploader in place, which the upload of test_progress_events then uses.
    cases = [
        (EMAIL, "errada", "email ou senha incorretos"),
        ("outra@exemplo.com.br", PASSWORD, "email ou senha incorretos"),
        (EMAIL, PASSWORD, None),
        (EMAIL, PASSWORD + " ", "email ou senha incorretos"),
    ]
    for email, password, error in cases:
        got = d.call("App.Login(%s, %s)" % (json.dumps(email), json.dumps(password)))
        if error is None:
            check(got.get("ok") is True and got["json"] == "null",
                  "Login(%r, %r) resolves null: %r" % (email, password, got))
        else:
            check(got == {"ok": False, "type": "string", "e": error},
                  "Login(%r, %r) rejects with %r: %r" % (email, password, error, got))


def test_resume(d, ctx):
    appdata = ctx["appdata"]
    path = state_path(appdata)
    folder = 'C:\\XMLs\\Notas "2024" <a&b> a\u00e7\u00e3o'
    pending = {"has_pending": True, "folder": folder, "batches_sent": 3, "batches_total": 0,
               "total_xml": 4500}

    def no_file():
        if path.exists():
            path.unlink()

    def garbage():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text('{"folder": "C:\\\\XML", "batches_sent": ')

    def real():
        write_state(appdata, folder=folder, batches_sent=3, total_xml=4500,
                    sent_files={"NFe1.xml": True})

    for name, prepare, want in [("no state file", no_file, NO_RESUME),
                                ("a file that does not decode", garbage, NO_RESUME),
                                ("a saved state", real, pending)]:
        prepare()
        got = d.call("App.CheckResume()")
        check(got.get("ok") is True, "CheckResume with %s resolves: %r" % (name, got))
        check(json.loads(got["json"]) == want and got["keys"] == RESUME_KEYS,
              "CheckResume with %s: %r" % (name, got))

    for name in ["a saved state", "no state file"]:
        got = d.call("App.ClearResume()")
        check(got.get("ok") is True and got["json"] == "null",
              "ClearResume with %s resolves null: %r" % (name, got))
        check(not path.exists(), "ClearResume left the state file")
    got = d.call("App.CheckResume()")
    check(json.loads(got["json"]) == NO_RESUME, "nothing pending after ClearResume: %r" % got)

    # A removal that fails rejects with its message (a folder in the file's place).
    (path / "dentro").mkdir(parents=True)
    got = d.call("App.ClearResume()")
    want = "erro ao descartar o envio pendente %s: %s" % (path, os.strerror(errno.EISDIR))
    check(got == {"ok": False, "type": "string", "e": want},
          "ClearResume of a folder rejects with %r: %r" % (want, got))
    shutil.rmtree(path)


def test_select_folder_cancelled(d, ctx):
    open_folder_dialog(d, main_window())
    x11("xdotool", "key", "Escape")
    got = folder_answer(d)
    check(got == {"ok": True, "v": ""}, "cancelling resolves empty text: %r" % got)


def test_progress_events(d, ctx):
    tree, server = ctx["tree"], ctx["server"]
    got = d.run_async("""
      const done = arguments[arguments.length - 1];
      const seen = [];
      let startedAfter = null;
      AppEvents.on('process:progress', p => {
        seen.push({p: p, keys: Object.keys(p)});
        // Anything arriving after the final record would show up here.
        if (p.done) setTimeout(() => done({seen: seen, startedAfter: startedAfter}), 800);
      });
      App.StartProcess(arguments[0], false).then(
          v => { startedAfter = v === null ? seen.length : 'resolved ' + JSON.stringify(v); },
          e => { startedAfter = 'rejected ' + e; });
    """, tree.path)
    records = [s["p"] for s in got["seen"]]
    check(got["startedAfter"] == 0,
          "StartProcess resolves null before any event: %r" % got["startedAfter"])
    check(all(s["keys"] == PROGRESS_KEYS for s in got["seen"]),
          "records carry their keys in order: %r" % [s["keys"] for s in got["seen"]][:3])
    check(len(records) >= 3, "a run of several seconds sends ticks: %r" % records)
    for before, after in zip(records, records[1:]):
        for key in PROGRESS_KEYS:
            check(after[key] >= before[key], "events out of order at %s: %r then %r"
                  % (key, before, after))
    check([r["done"] for r in records] == [False] * (len(records) - 1) + [True],
          "one final record, and last: %r" % [r["done"] for r in records])
    stored = server.archives()
    entries = [n for names in stored.values() for n in names]
    final = records[-1]
    want = {"scanned_xmls": tree.scanned, "valid_found": len(tree.kept),
            "ignored_found": tree.ignored, "scan_done": True, "batches_sent": 2,
            "files_sent": len(entries), "errors": 0, "done": True}
    check(final == want, "final record %r, want %r" % (final, want))
    check(sorted(entries) == tree.kept, "the server holds each kept file once")
    check(len(stored) == 2, "two archives stored: %r" % list(stored))
    check(not state_path(ctx["appdata"]).exists(), "a clean run leaves no state file")


def test_navigation_refused(d, ctx):
    check_navigation_refused(d, lambda u: [
        "location.href = '%s/nav'" % u,
        "location.href = '%s/auth/login'" % ctx["server"].url,
        "location.assign('file:///etc/hostname')",
        "location.href = 'about:blank'",
        "window.open('%s/popup')" % u,
        "(() => { const a = document.createElement('a'); a.href = '%s/link';"
        " document.body.appendChild(a); a.click(); })()" % u,
        "(() => { const f = document.createElement('form'); f.method = 'post';"
        " f.action = '%s/form'; document.body.appendChild(f); f.submit(); })()" % u,
    ])


# ---- Session 2: the page, as a user goes through it ----

def test_page_flow(d, ctx):
    tree, server, appdata, artifacts = ctx["tree"], ctx["server"], ctx["appdata"], ctx["artifacts"]
    page = Page(d)
    page.wait_shown("screen-login")
    screenshot(artifacts, "window-login.png")

    # A wrong password: the server's answer under the form, the button back.
    page.type("#login-email", EMAIL)
    page.type("#login-password", "errada")
    page.click("#btn-login")
    page.wait_shown("login-error")
    check(page.texts("login-error", "btn-login") == ["email ou senha incorretos", "Entrar"],
          "sign-in error: %r" % page.texts("login-error", "btn-login"))

    # Nothing pending: the folder section, no dialog.
    page.type("#login-password", PASSWORD)
    page.click("#btn-login")
    page.wait_shown("section-folder")
    check(not page.shown("dialog-resume") and not page.shown("screen-login"),
          "signed in with nothing pending: no dialog, no login screen")
    screenshot(artifacts, "window-folder.png")

    # Sign out; a pending session of the generated folder appears meanwhile,
    # with some of its files already sent.
    page.click("#btn-logout")
    page.wait_shown("screen-login")
    check(d.run("return [document.getElementById('login-email').value,"
                " document.getElementById('login-password').value]") == ["", ""],
          "signing out empties the fields")
    seeded = tree.kept[:100]
    state = write_state(appdata, folder=tree.path, server=server.url, batches_sent=1,
                        total_xml=len(tree.kept), sent_files={n: True for n in seeded})

    page.type("#login-email", "  %s  " % EMAIL)  # the page trims the e-mail
    page.type("#login-password", PASSWORD)
    page.click("#btn-login")
    page.wait_shown("dialog-resume")
    check(page.texts("resume-folder", "resume-progress") == [tree.path, "1 / 0 lotes"],
          "resume dialog: %r" % page.texts("resume-folder", "resume-progress"))
    screenshot(artifacts, "window-resume.png")

    page.click("#btn-resume-continue")
    page.wait_shown("section-processing")
    check(not page.shown("dialog-resume"), "the dialog closes on Continuar")
    check(page.texts("process-folder") == [tree.path], "the run's folder is shown")

    # The server holds every upload for a while: catch the run between its
    # first and its last batch, the bar part-way.
    # The one upload worker takes up the second batch once the first is sent.
    wait_until("the first batch sent", lambda: d.run("""
      return document.getElementById('progress-batches').textContent === '2 lotes enviados'
          && document.getElementById('section-done').classList.contains('hidden');
    """), 30, every=0.05)
    screenshot(artifacts, "window-processing.png")
    check(not page.shown("section-done"), "the run ended before the processing screenshot; "
          "raise the server's --delay-ms")
    processing = page.texts("scan-status-text", "proc-scanned", "proc-valid", "proc-ignored",
                            "progress-batches")
    check(processing == ["Scan completo: %s validos de %s" % (pt_br(len(tree.kept)),
                                                             pt_br(tree.scanned)),
                         pt_br(tree.scanned), pt_br(len(tree.kept)), pt_br(tree.ignored),
                         "2 lotes enviados"],
          "processing section: %r" % processing)
    check(d.run("return getComputedStyle(document.getElementById('scan-spinner')).display")
          == "none", "the spinner stops when the scan is complete")

    page.wait_shown("section-done", 60)
    screenshot(artifacts, "window-done.png")

    stored = server.archives()
    entries = [n for names in stored.values() for n in names]
    check(sorted(entries) == sorted(set(tree.kept) - set(seeded)),
          "the server holds exactly the files not sent before: %d stored" % len(entries))
    sid = state["session_id"][:8]
    check(sorted(a.split("-", 1)[1] for a in stored)
          == ["batch-%s-1.zip" % sid, "batch-%s-2.zip" % sid],
          "the continued session names its archives: %r" % sorted(stored))
    done = page.texts("done-success", "done-errors", "done-ignored")
    # Files the session had already sent count as sent.
    check(done == [pt_br(len(entries) + len(seeded)), "0", pt_br(tree.ignored)],
          "done section %r; the server stored %d files" % (done, len(entries)))
    check(not state_path(appdata).exists(), "a clean run leaves no state file")


def test_resume_of_a_missing_folder(d, ctx):
    """A pending session whose drive is unplugged: "Continuar" must not end
    as a clean run that removes the session."""
    server, appdata, artifacts = ctx["server"], ctx["appdata"], ctx["artifacts"]
    page = Page(d)
    if not page.shown("screen-login"):
        page.click("#btn-logout")
    page.wait_shown("screen-login")
    folder = str(pathlib.Path(appdata).parent / "pendrive" / "XML")
    write_state(appdata, folder=folder, server=server.url, batches_sent=2, total_xml=4000,
                sent_files={"NFe1.xml": True})
    before = state_path(appdata).read_bytes()
    stored = server.archives()

    page.type("#login-email", EMAIL)
    page.type("#login-password", PASSWORD)
    page.click("#btn-login")
    page.wait_shown("dialog-resume")
    page.click("#btn-resume-continue")

    def alert_text():
        try:
            return d.request("GET", d.path("/alert/text"))
        except Failure:
            return None

    text = wait_until("the alert", alert_text, 30)
    check(text == "pasta nao encontrada: " + folder, "alert text: %r" % text)
    d.request("POST", d.path("/alert/accept"), {})
    page.wait_shown("section-folder")
    check(not page.shown("section-processing") and not page.shown("section-done"),
          "back at the folder choice, not in a finished run")
    screenshot(artifacts, "window-missing-folder.png")
    check(state_path(appdata).read_bytes() == before, "the pending state was changed")
    got = d.call("App.CheckResume()")
    check(got.get("ok") is True and json.loads(got["json"]) == {
        "has_pending": True, "folder": folder, "batches_sent": 2, "batches_total": 0,
        "total_xml": 4000}, "CheckResume still reports the session: %r" % got)
    check(server.archives() == stored, "nothing was sent")


# ---- Session 3: the server's address, changed on the login screen ----

def config_path(appdata):
    return pathlib.Path(appdata) / "Vortanexa" / "config.json"


def test_server_change(d, ctx):
    first, other, appdata = ctx["server"], ctx["other"], ctx["appdata"]
    config = config_path(appdata)
    page = Page(d)
    page.wait_shown("screen-login")
    wait_until("the server line", lambda: page.texts("server-url") == [first.url], 20)
    got = d.call("App.ServerInfo()")
    check(got.get("ok") is True and json.loads(got["json"]) == {
        "server": first.url, "source": "config", "origin": str(config), "error": "",
        "warning": ""} and got["keys"] == ["server", "source", "origin", "error", "warning"],
        "ServerInfo: %r" % got)

    # The other server's account: refused by the server in use.
    page.type("#login-email", OTHER_EMAIL)
    page.type("#login-password", OTHER_PASSWORD)
    page.click("#btn-login")
    page.wait_shown("login-error")
    check(page.texts("login-error") == ["email ou senha incorretos"],
          "signed in at the first server: %r" % page.texts("login-error"))

    # An address that is not safe: the message under the field, nothing saved.
    saved = config.read_bytes()
    page.click("#btn-server-change")
    page.wait_shown("server-form")
    unsafe = "http://example.invalid:%d" % first.port()
    page.type("#server-input", unsafe)
    page.click("#btn-server-save")
    page.wait_shown("server-error")
    want = "o endereco %s nao e seguro: use https://" % unsafe
    check(page.texts("server-error") == [want], "refusal: %r" % page.texts("server-error"))
    check(page.shown("server-form"), "the form stays open after a refusal")
    check(config.read_bytes() == saved, "a refused address changed config.json")
    screenshot(ctx["artifacts"], "window-server-refused.png")

    # The other server: saved, shown, and the next sign-in goes there.
    page.type("#server-input", other.url + "/")
    page.click("#btn-server-save")
    wait_until("the new server line", lambda: page.texts("server-url") == [other.url], 20)
    check(not page.shown("server-form") and not page.shown("server-error"),
          "the form closes once saved")
    check(json.loads(config.read_text()) == {"server": other.url},
          "config.json: %r" % config.read_text())
    page.click("#btn-login")
    page.wait_shown("section-folder")
    check(not page.shown("screen-login"), "signed in at the other server")


def run_app_session(binary, tests, ctx):
    """One WebDriver session of the app, started with APPDATA and (unless
    the context says otherwise) the server's URL in its environment."""
    os.environ["APPDATA"] = ctx["appdata"]
    if ctx.get("config"):
        os.environ.pop("VORTANEXA_SERVER_URL", None)
        config = config_path(ctx["appdata"])
        config.parent.mkdir(parents=True, exist_ok=True)
        config.write_text(json.dumps({"server": ctx["config"]}))
    else:
        os.environ["VORTANEXA_SERVER_URL"] = ctx["server"].url
    return run_session(binary, ["--automation"], tests, ctx)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uploader", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--gentree", required=True)
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    bound_run(100)

    for name in list(os.environ):
        if name.startswith("VORTANEXA_"):
            del os.environ[name]
    work = pathlib.Path(tempfile.mkdtemp(prefix="vx-appwin-"))
    servers = []
    failures = []
    try:
        tree = Tree(opts.gentree, work / "Notas Fiscais")

        def context(name, delay_ms):
            server = Server(opts.devserver, work / name / "store", delay_ms)
            servers.append(server)
            return {"tree": tree, "server": server, "appdata": str(work / name / "appdata"),
                    "artifacts": opts.artifacts}

        # A slow server makes the run last long enough for several ticks.
        failures += run_app_session(opts.uploader, [
            test_bridge_shape, test_unknown_and_malformed_calls, test_login, test_resume,
            test_select_folder_cancelled, test_progress_events, test_navigation_refused,
        ], context("bridge", 400))
        # Each upload held 3 s: the processing section can be caught mid-run.
        failures += run_app_session(opts.uploader, [test_page_flow, test_resume_of_a_missing_folder],
                                context("page", 3000))
        # No VORTANEXA_SERVER_URL: config.json names the first server.
        ctx = context("server", 0)
        ctx["other"] = Server(opts.devserver, work / "server" / "other-store", 0,
                              (OTHER_EMAIL, OTHER_PASSWORD))
        servers.append(ctx["other"])
        ctx["config"] = ctx["server"].url
        failures += run_app_session(opts.uploader, [test_server_change], ctx)
    except Exception as e:  # noqa: BLE001
        failures.append("setup")
        print("FAIL setup: %s" % e, flush=True)
    finally:
        for server in servers:
            server.close()
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The Windows window under wine (run inside xvfb-run by CTest).

wine has no WebView2 runtime, so the page itself cannot show here; what can,
is checked with the real program and the real shell code:

  window        vortanexa-uploader.exe beside a stand-in loader that reports
                a runtime: the window opens with its title, a 500 x 650
                client area, centred; closing it ends the process with 0.
  folder dialog the shell's SelectFolder (vx-window-harness shell): the
                dialog opens titled "Selecione a pasta com XMLs", owned by
                the window; cancel gives empty text.
  no runtime    vortanexa-uploader.exe alone (no loader, no runtime): the
                Portuguese prompt appears; "no" is followed by the message
                that the program closes, and a non-zero exit, no crash.
  too old       a loader reporting runtime 86: the prompt names the version.
  unsigned      "yes" with an unsigned MicrosoftEdgeWebview2Setup.exe beside
                the program: it is refused before it runs.

Screenshots of the screen go to --artifacts (windows-*.png).

Usage: window_test.py --harness EXE --uploader EXE --loader DLL --work DIR
                      --artifacts DIR -- WINE-COMMAND...
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

TITLE = "Vortanexa - Envio de XMLs"
DIALOG_TITLE = "Selecione a pasta com XMLs"
WINDOW_CLASS = "VortanexaWindow"
MESSAGE_BOX = "#32770"


class Failure(Exception):
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--uploader", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("wine", nargs="+")
    args = ap.parse_args()
    t = Tester(args)
    t.server_up()
    failures = 0
    for name, case in [("window", t.window), ("folder dialog", t.folder_dialog),
                       ("no runtime", t.no_runtime), ("too old", t.too_old),
                       ("unsigned bootstrapper", t.unsigned_bootstrapper)]:
        try:
            case()
            print(f"PASS {name}")
        except Failure as e:
            failures += 1
            print(f"FAIL {name}: {e}")
        finally:
            t.stop_all()
    t.server_down()
    sys.exit(1 if failures else 0)


class Tester:
    def __init__(self, args):
        self.a = args
        self.procs = []
        os.makedirs(args.artifacts, exist_ok=True)
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)

    def folder(self, name, loader=True, bootstrapper=False):
        """A folder holding the program, as the installer lays it out."""
        d = os.path.join(self.a.work, name)
        os.makedirs(d)
        shutil.copy(self.a.uploader, os.path.join(d, "vortanexa-uploader.exe"))
        if loader:
            shutil.copy(self.a.loader, os.path.join(d, "WebView2Loader.dll"))
        if bootstrapper:
            shutil.copy(self.a.harness, os.path.join(d, "MicrosoftEdgeWebview2Setup.exe"))
        return d

    def start(self, exe, args=(), env=None, **kw):
        e = dict(os.environ)
        e.update(env or {})
        p = subprocess.Popen(self.a.wine + [exe, *args], env=e, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.procs = []

    def tool(self, *args):
        """A wine tool in the tests' prefix (the wine command is `env ... wine`)."""
        subprocess.run(self.a.wine[:-1] + list(args), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def server_up(self):
        """A wine server and desktop of this run's own, on this display.

        wine shows a server's windows through the desktop process that it
        started first, on that process's display, so a server already running
        (started without this display) is stopped. The new one is started
        before any program, with no output: the services and the desktop that
        it starts keep the output of the process that started them, and a
        harness call that did it would wait for them to end."""
        self.tool("wineserver", "-k")
        self.tool("wineserver", "-w")
        self.tool("wineserver", "-p")
        self.tool("wine", "wineboot")

    def server_down(self):
        """The display ends with the test: the server bound to it goes first."""
        self.tool("wineserver", "-k")
        self.tool("wineserver", "-w")

    def harness(self, *args):
        r = subprocess.run(self.a.wine + [self.a.harness, *args], capture_output=True,
                           text=True, timeout=60)
        lines = r.stdout.splitlines()
        return r.returncode, lines

    def find(self, cls, title):
        rc, lines = self.harness("find", cls, title)
        if rc != 0:
            raise Failure(f"no window {cls!r} titled {title!r}: {lines}")
        return lines

    def press(self, cls, title, button):
        rc, lines = self.harness("press", cls, title, button)
        if rc != 0:
            raise Failure(f"pressing {button} on {title!r}: {lines}")

    def screenshot(self, name):
        path = os.path.join(self.a.artifacts, f"windows-{name}.png")
        time.sleep(1)  # let wine finish painting
        r = subprocess.run(["import", "-window", "root", path], capture_output=True)
        if r.returncode != 0:
            raise Failure(f"screenshot failed: {r.stderr!r}")

    def wait_exit(self, p, want_zero):
        try:
            rc = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end")
        # The program's own failure status is 1; a crash under wine ends
        # otherwise (the exception's code, or a signal).
        want = 0 if want_zero else 1
        if rc != want:
            raise Failure(f"exit status {rc}, want {want}")
        return rc

    def expect(self, lines, wanted):
        if wanted not in lines:
            raise Failure(f"want {wanted!r} in {lines}")

    def expect_text(self, lines, fragment):
        if not any(l.startswith("text=") and fragment in l for l in lines):
            raise Failure(f"want a text with {fragment!r} in {lines}")

    # ---- cases ----

    def window(self):
        d = self.folder("window")
        p = self.start(os.path.join(d, "vortanexa-uploader.exe"))
        lines = self.find(WINDOW_CLASS, TITLE)
        self.expect(lines, "title=" + TITLE)
        self.expect(lines, "client=500x650")
        self.expect(lines, "centred=yes")
        self.screenshot("window")
        self.press(WINDOW_CLASS, TITLE, "close")
        self.wait_exit(p, want_zero=True)

    def folder_dialog(self):
        p = self.start(self.a.harness, ["shell", "--wait-stdin"], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
        seen = []
        deadline = time.time() + 40
        while time.time() < deadline:
            line = p.stdout.readline()
            if not line:
                break
            seen.append(line.strip())
            if line.startswith("dialog-open"):
                self.screenshot("folder-dialog")
                p.stdin.write("\n")
                p.stdin.flush()
            if line.startswith("dialog-not-found"):
                break
        out, _ = p.communicate(timeout=30)
        seen += out.splitlines()
        self.expect(seen, "dialog-open title=" + DIALOG_TITLE)
        self.expect(seen, "owner=window")
        self.expect(seen, 'folder-result=""')
        if p.returncode != 0:
            raise Failure(f"harness exit {p.returncode}: {seen}")

    def decline(self, d, env, question):
        p = self.start(os.path.join(d, "vortanexa-uploader.exe"), env=env)
        lines = self.find(MESSAGE_BOX, TITLE)
        self.expect_text(lines, question)
        return p, lines

    def no_runtime(self):
        d = self.folder("no-runtime", loader=False)
        p, _ = self.decline(d, {}, "nao esta instalado")
        self.screenshot("runtime-prompt")
        self.press(MESSAGE_BOX, TITLE, "no")
        lines = self.find(MESSAGE_BOX, TITLE)
        self.expect_text(lines, "precisa do microsoft edge webview2 e sera fechado")
        self.press(MESSAGE_BOX, TITLE, "ok")
        self.wait_exit(p, want_zero=False)

    def too_old(self):
        d = self.folder("too-old")
        p, _ = self.decline(d, {"VX_FAKE_WEBVIEW2_VERSION": "86.0.616.0"},
                            "(86.0.616.0) e antiga demais")
        self.press(MESSAGE_BOX, TITLE, "no")
        self.press(MESSAGE_BOX, TITLE, "ok")
        self.wait_exit(p, want_zero=False)

    def unsigned_bootstrapper(self):
        d = self.folder("unsigned", loader=False, bootstrapper=True)
        p, _ = self.decline(d, {}, "nao esta instalado")
        self.press(MESSAGE_BOX, TITLE, "yes")
        lines = self.find(MESSAGE_BOX, TITLE)
        self.expect_text(lines, "nao tem assinatura valida e nao foi executado")
        self.press(MESSAGE_BOX, TITLE, "ok")
        self.wait_exit(p, want_zero=False)
        if os.path.exists(os.path.join(d, "bootstrapper-ran")):
            raise Failure("the unsigned bootstrapper ran")


if __name__ == "__main__":
    main()

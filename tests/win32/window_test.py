#!/usr/bin/env python3
"""The Windows window and its WebView2 loader under wine (run inside xvfb-run
by CTest).

wine has no WebView2 runtime, so the page itself cannot show here. A
stand-in runtime client (fake_webview2_runtime.cc: EmbeddedBrowserWebView.dll,
version resource 120.0.2210.91) is put where a runtime would be, and records
each call of its entry point to webview2-calls.txt beside itself. Registry
values are written with wine's reg in the tests' prefix, as EdgeUpdate
writes them. What can be checked is checked with the real program and the
real shell code:

  newest registration  two registered runtimes (machine and user, each way
                round): vortanexa-uploader.exe calls the newer one's client,
                from its folder, as an installed runtime, with the profile in
                %LOCALAPPDATA%\\Vortanexa\\WebView2; the older one is not
                called. The window opens with its title, a 500 x 650 client
                area, centred; closing it ends the process with 0.
  fixed version        a Fixed Version folder beside the program
                (WebView2Runtime) wins over a newer registration, called as a
                Fixed Version runtime.
  variable             WEBVIEW2_BROWSER_EXECUTABLE_FOLDER wins over both.
  environment fails    a runtime that fails to start: the program says so and
                ends with 1, no crash.
  folder dialog        the shell's SelectFolder (vx-window-harness shell): the
                dialog opens titled "Selecione a pasta com XMLs", owned by
                the window; cancel gives empty text.
  no runtime           nothing registered: the Portuguese prompt appears; "no"
                is followed by the message that the program closes, and a
                non-zero exit, no crash.
  too old              only a runtime 86 registered: the prompt names the
                version, and its client is never called.
  unsigned             "yes" with an unsigned MicrosoftEdgeWebview2Setup.exe
                beside the program: it is refused before it runs.

Screenshots of the screen go to --artifacts (windows-*.png).

Usage: window_test.py --harness EXE --uploader EXE --runtime DLL --work DIR
                      --artifacts DIR -- WINE-COMMAND...
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

CLIENT_STATE = (r"Software\Microsoft\EdgeUpdate\ClientState"
                r"\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}")
MACHINE_KEY = "HKLM\\" + CLIENT_STATE
USER_KEY = "HKCU\\" + CLIENT_STATE
CALLS = "webview2-calls.txt"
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
    ap.add_argument("--runtime", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("wine", nargs="+")
    args = ap.parse_args()
    t = Tester(args)
    t.server_up()
    failures = 0
    for name, case in [("newest registration: the user's", t.newest_user),
                       ("newest registration: the machine's", t.newest_machine),
                       ("fixed version beside the program", t.fixed_version),
                       ("variable", t.variable),
                       ("environment fails", t.environment_fails),
                       ("folder dialog", t.folder_dialog),
                       ("no runtime", t.no_runtime), ("too old", t.too_old),
                       ("unsigned bootstrapper", t.unsigned_bootstrapper)]:
        try:
            t.unregister()
            case()
            print(f"PASS {name}")
        except Failure as e:
            failures += 1
            print(f"FAIL {name}: {e}")
        finally:
            t.stop_all()
    t.unregister()
    t.server_down()
    sys.exit(1 if failures else 0)


class Tester:
    def __init__(self, args):
        self.a = args
        self.procs = []
        os.makedirs(args.artifacts, exist_ok=True)
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)

    def folder(self, name, bootstrapper=False, fixed=False):
        """A folder holding the program, as the installer lays it out; with
        `fixed`, a Fixed Version runtime beside it."""
        d = os.path.join(self.a.work, name)
        os.makedirs(d)
        shutil.copy(self.a.uploader, os.path.join(d, "vortanexa-uploader.exe"))
        if bootstrapper:
            shutil.copy(self.a.harness, os.path.join(d, "MicrosoftEdgeWebview2Setup.exe"))
        if fixed:
            self.runtime_at(os.path.join(d, "WebView2Runtime"))
        return d

    def runtime_at(self, folder):
        """The stand-in client in the runtime folder `folder`."""
        client = os.path.join(folder, "EBWebView", "x64")
        os.makedirs(client)
        shutil.copy(self.a.runtime, os.path.join(client, "EmbeddedBrowserWebView.dll"))
        return folder

    def runtime(self, name, version):
        """An installed runtime of `version`, laid out as EdgeUpdate does."""
        return self.runtime_at(os.path.join(self.a.work, "runtimes", name, "Application",
                                            version))

    def winpath(self, path):
        return self.tool_out("winepath", "-w", path).strip()

    def register(self, key, folder):
        """EdgeUpdate's registration of the runtime in `folder`, under `key`
        (the machine's in the 32-bit view, where EdgeUpdate writes it)."""
        view = ["/reg:32"] if key == MACHINE_KEY else []
        r = self.tool_run("wine", "reg", "add", key, "/v", "EBWebView", "/t", "REG_SZ", "/d",
                          self.winpath(folder), "/f", *view)
        if r.returncode != 0:
            raise Failure(f"reg add {key} failed: {r.stdout} {r.stderr}")

    def unregister(self):
        self.tool_run("wine", "reg", "delete", MACHINE_KEY, "/f", "/reg:32")
        self.tool_run("wine", "reg", "delete", USER_KEY, "/f")

    def calls(self, runtime):
        """What the client in the runtime folder `runtime` recorded: one dict
        per call."""
        path = os.path.join(runtime, "EBWebView", "x64", CALLS)
        if not os.path.exists(path):
            return []
        found, call = [], {}
        with open(path, encoding="utf-8") as f:
            for line in f.read().splitlines():
                if line == "end":
                    found.append(call)
                    call = {}
                elif "=" in line:
                    k, v = line.split("=", 1)
                    call[k] = v
        return found

    def wait_call(self, runtime):
        """The first call of the client in `runtime`, waited for (20 s)."""
        deadline = time.time() + 20
        while time.time() < deadline:
            calls = self.calls(runtime)
            if calls:
                return calls
            time.sleep(0.2)
        raise Failure(f"the client in {runtime} was never called")

    def local_appdata(self):
        out = self.tool_out("wine", "cmd", "/c", "echo %LOCALAPPDATA%").strip()
        if not out or "%" in out:
            raise Failure(f"no LOCALAPPDATA in the prefix: {out!r}")
        return out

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

    def tool_run(self, *args):
        return subprocess.run(self.a.wine[:-1] + list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)

    def tool_out(self, *args):
        r = self.tool_run(*args)
        if r.returncode != 0:
            raise Failure(f"{args} exited {r.returncode}: {r.stderr}")
        return r.stdout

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

    def open_window(self, d, env=None, screenshot=None):
        """Runs the program in `d` until its window is up: checks the window,
        then closes it and expects status 0."""
        p = self.start(os.path.join(d, "vortanexa-uploader.exe"), env=env)
        lines = self.find(WINDOW_CLASS, TITLE)
        self.expect(lines, "title=" + TITLE)
        self.expect(lines, "client=500x650")
        self.expect(lines, "centred=yes")
        if screenshot:
            self.screenshot(screenshot)
        return p

    def close_window(self, p):
        self.press(WINDOW_CLASS, TITLE, "close")
        self.wait_exit(p, want_zero=True)

    def expect_called(self, runtime, runtime_type):
        calls = self.wait_call(runtime)
        if len(calls) != 1:
            raise Failure(f"want one call of {runtime}, got {calls}")
        call = calls[0]
        want = {
            "module": self.winpath(os.path.join(runtime, "EBWebView", "x64",
                                                "EmbeddedBrowserWebView.dll")),
            "check_running_instance": "1",
            "runtime_type": str(runtime_type),
            "user_data_folder": self.local_appdata() + "\\Vortanexa\\WebView2",
            "options": "none",
            "handler": "given",
        }
        for k, v in want.items():
            if call.get(k, "").lower() != v.lower():
                raise Failure(f"{k}: want {v!r}, the client got {call.get(k)!r} ({call})")
        print(f"  called {want['module']}: runtime_type={runtime_type}, "
              f"user_data_folder={call['user_data_folder']}")

    def expect_not_called(self, *runtimes):
        for r in runtimes:
            if self.calls(r):
                raise Failure(f"the client in {r} was called: {self.calls(r)}")

    def newest(self, name, machine_version, user_version):
        machine = self.runtime(name + "-machine", machine_version)
        user = self.runtime(name + "-user", user_version)
        self.register(MACHINE_KEY, machine)
        self.register(USER_KEY, user)
        numbers = [[int(n) for n in v.split(".")] for v in (machine_version, user_version)]
        newer, older = (user, machine) if numbers[1] > numbers[0] else (machine, user)
        return newer, older

    def newest_user(self):
        newer, older = self.newest("a", "110.0.1587.41", "120.0.2210.91")
        p = self.open_window(self.folder("newest-user"), screenshot="window")
        self.expect_called(newer, 0)
        self.expect_not_called(older)
        self.close_window(p)

    def newest_machine(self):
        newer, older = self.newest("b", "121.0.2277.83", "119.0.2151.97")
        p = self.open_window(self.folder("newest-machine"))
        self.expect_called(newer, 0)
        self.expect_not_called(older)
        self.close_window(p)

    def fixed_version(self):
        registered = self.runtime("c", "130.0.2849.80")
        self.register(MACHINE_KEY, registered)
        d = self.folder("fixed", fixed=True)
        p = self.open_window(d)
        self.expect_called(os.path.join(d, "WebView2Runtime"), 1)
        self.expect_not_called(registered)
        self.close_window(p)

    def variable(self):
        registered = self.runtime("d", "130.0.2849.80")
        self.register(USER_KEY, registered)
        named = self.runtime_at(os.path.join(self.a.work, "runtimes", "named"))
        d = self.folder("variable", fixed=True)
        p = self.open_window(d, env={"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": self.winpath(named)})
        self.expect_called(named, 1)
        self.expect_not_called(registered, os.path.join(d, "WebView2Runtime"))
        self.close_window(p)

    def environment_fails(self):
        self.register(USER_KEY, self.runtime("e", "120.0.2210.91"))
        d = self.folder("environment-fails")
        p = self.start(os.path.join(d, "vortanexa-uploader.exe"),
                       env={"VX_FAKE_WEBVIEW2_COMPLETE": "fail"})
        lines = self.find(MESSAGE_BOX, TITLE)
        self.expect_text(lines, "nao foi possivel iniciar o webview2")
        self.press(MESSAGE_BOX, TITLE, "ok")
        self.wait_exit(p, want_zero=False)

    def folder_dialog(self):
        self.register(USER_KEY, self.runtime("f", "120.0.2210.91"))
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
        d = self.folder("no-runtime")
        p, _ = self.decline(d, {}, "nao esta instalado")
        self.screenshot("runtime-prompt")
        self.press(MESSAGE_BOX, TITLE, "no")
        lines = self.find(MESSAGE_BOX, TITLE)
        self.expect_text(lines, "precisa do microsoft edge webview2 e sera fechado")
        self.press(MESSAGE_BOX, TITLE, "ok")
        self.wait_exit(p, want_zero=False)

    def too_old(self):
        old = self.runtime("g", "86.0.616.0")
        self.register(MACHINE_KEY, old)
        d = self.folder("too-old")
        p, _ = self.decline(d, {}, "(86.0.616.0) e antiga demais")
        self.press(MESSAGE_BOX, TITLE, "no")
        self.press(MESSAGE_BOX, TITLE, "ok")
        self.wait_exit(p, want_zero=False)
        self.expect_not_called(old)

    def unsigned_bootstrapper(self):
        d = self.folder("unsigned", bootstrapper=True)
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

#!/usr/bin/env python3
"""The Windows installer under wine: a silent install (/S) puts the program
and its third-party notices, and nothing else (no library: the program
loads the WebView2 runtime itself), under %LOCALAPPDATA%\\Programs\\Vortanexa
with its Start-menu shortcut and the HKCU Uninstall entry, and the installed
programs carry their version resource; its /SERVER= is checked and saved to
%APPDATA%\\Vortanexa\\config.json, which the installed program then reads,
while a refused address ends the install with status 2 and saves nothing,
and an install without /SERVER= keeps the file; the silent uninstall removes
the program and leaves the user's pending state file
(%APPDATA%\\Vortanexa\\upload-state.json) and config.json alone.

Usage: installer_test.py --installer EXE --harness EXE --prefix WINEPREFIX
                         -- WINE-COMMAND...
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vortanexa"
STATE = '{"session_id":"pendente","folder":"C:\\\\XMLs"}\n'
NOTICES = "THIRD-PARTY-NOTICES.txt"
# Libraries linked into the programs, with a copyright line of each, which
# comes from the library's own notice.
NOTICED = [("libdeflate", "Copyright 2016 Eric Biggers"),
           ("nlohmann/json", "Niels Lohmann"),
           ("zlib", "Jean-loup Gailly and Mark Adler"),
           ("Microsoft Edge WebView2 SDK", "Copyright (C) Microsoft Corporation")]
# What the installer puts in the program's folder; the bootstrapper only
# when the build was given one.
INSTALLED = {"vortanexa-uploader.exe", "vortanexa-uploader.com", NOTICES, "uninstall.exe"}
OPTIONAL = {"MicrosoftEdgeWebview2Setup.exe"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--installer", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("wine", nargs="+")
    a = ap.parse_args()

    def wine(*args, check=True):
        r = subprocess.run(a.wine + list(args), capture_output=True, text=True, timeout=120)
        if check and r.returncode != 0:
            fail(f"{args} exited {r.returncode}: {r.stdout} {r.stderr}")
        return r

    def winpath(path):
        return subprocess.run(["winepath", "-w", path], capture_output=True, text=True,
                              env=dict(os.environ, WINEPREFIX=a.prefix),
                              check=True).stdout.strip()

    users = glob.glob(os.path.join(a.prefix, "drive_c", "users", "*", "AppData"))
    users = [u for u in users if os.sep + "Public" + os.sep not in u]
    if len(users) != 1:
        fail(f"want one user profile in the prefix, found {users}")
    profile = users[0]
    instdir = os.path.join(profile, "Local", "Programs", "Vortanexa")
    shortcut = os.path.join(profile, "Roaming", "Microsoft", "Windows", "Start Menu",
                            "Programs", "Vortanexa.lnk")
    state_dir = os.path.join(profile, "Roaming", "Vortanexa")
    state = os.path.join(state_dir, "upload-state.json")
    config = os.path.join(state_dir, "config.json")
    for left in [state, config]:
        if os.path.exists(left):
            fail(f"the prefix holds that file already: {left}")
    # What an earlier, interrupted run may have left.
    shutil.rmtree(instdir, ignore_errors=True)
    if os.path.exists(shortcut):
        os.remove(shortcut)
    wine("reg", "delete", UNINSTALL_KEY, "/f", check=False)

    try:
        wine(a.installer, "/S", "/SERVER=HTTPS://Servidor.Exemplo.com.br/api/")
        installed = set(os.listdir(instdir))
        if not INSTALLED <= installed or installed - INSTALLED - OPTIONAL:
            fail(f"want exactly {sorted(INSTALLED)} (and maybe {sorted(OPTIONAL)}) in "
                 f"{instdir}, found {sorted(installed)}")
        for name in installed:
            if not os.path.isfile(os.path.join(instdir, name)):
                fail(f"{name} in {instdir} is not a file")
        print("installed:", sorted(installed))

        with open(os.path.join(instdir, NOTICES), encoding="utf-8-sig") as f:
            notices = f.read()
        for library, holder in NOTICED:
            if library not in notices or holder not in notices:
                fail(f"{NOTICES} lacks {library} or its copyright ({holder!r})")
        print("notices: ok")

        if not os.path.isfile(shortcut):
            fail(f"no Start-menu shortcut at {shortcut}")
        out = wine(a.harness, "shortcut", winpath(shortcut)).stdout
        if not out.strip().lower().endswith("\\programs\\vortanexa\\vortanexa-uploader.exe"):
            fail(f"the shortcut points elsewhere: {out}")
        print("shortcut:", out.strip())

        out = wine("reg", "query", UNINSTALL_KEY).stdout
        for want in ["DisplayName", "DisplayVersion", "1.0.0", "Publisher", "Vortanexa",
                     "UninstallString", "uninstall.exe"]:
            if want not in out:
                fail(f"{want!r} missing from the Uninstall key: {out}")
        print("uninstall key: ok")

        for name in ["vortanexa-uploader.exe", "vortanexa-uploader.com"]:
            out = wine(a.harness, "version", winpath(os.path.join(instdir, name))).stdout
            for want in ["file-version=1.0.0.0", "ProductVersion=1.0.0",
                         "ProductName=vortanexa-uploader"]:
                if want not in out.splitlines():
                    fail(f"{name}: {want!r} not in its version resource: {out}")
        print("version resources: ok")

        # From a console, `vortanexa-uploader` (the .com, first in PATHEXT)
        # returns its exit status to the shell: 64 for a wrong command.
        out = wine("cmd", "/c", f"cd /d {winpath(instdir)} & vortanexa-uploader nada & "
                   "echo errorlevel=%ERRORLEVEL%", check=False).stdout
        if "errorlevel=64" not in out.splitlines():
            fail(f"the console did not get the exit status: {out}")
        print("console exit status: ok")

        # The address of /SERVER=, checked and saved where the program reads it.
        with open(config, encoding="utf-8") as f:
            saved = f.read()
        if json.loads(saved) != {"server": "https://servidor.exemplo.com.br/api"}:
            fail(f"config.json after /SERVER=: {saved!r}")
        out = wine(os.path.join(instdir, "vortanexa-uploader.com"), "status").stdout
        line = out.splitlines()[-1] if out.strip() else ""
        if not (line.startswith("Servidor: https://servidor.exemplo.com.br/api (origem: ")
                and line.lower().endswith("\\vortanexa\\config.json)")):
            fail(f"the installed program does not read config.json: {out!r}")
        print("config.json from /SERVER=:", line)

        # The value in quotes, blanks around it; then refused: status 2, nothing
        # saved; and no /SERVER=: the setting stays.
        # Typed in cmd.exe as a user would (a batch file: arguments given to
        # wine from Linux would reach the installer with their quotes escaped).
        batch = os.path.join(tempfile.mkdtemp(prefix="vx-installer-"), "instalar.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write('"%s" /S /SERVER="  https://outro.exemplo.com.br:8443/ "\n'
                    % winpath(a.installer))
            f.write("exit /b %ERRORLEVEL%\n")
        r = wine("cmd", "/c", winpath(batch), check=False)
        shutil.rmtree(os.path.dirname(batch))
        with open(config, encoding="utf-8") as f:
            quoted = json.loads(f.read())
        if r.returncode != 0 or quoted != {"server": "https://outro.exemplo.com.br:8443"}:
            fail(f"quoted /SERVER=: exit {r.returncode}, config.json {quoted!r}")
        wine(a.installer, "/S", "/SERVER=HTTPS://Servidor.Exemplo.com.br/api/")
        for args, status in [(["/SERVER=http://10.255.255.1:8080"], 2), ([], 0)]:
            r = wine(a.installer, "/S", *args, check=False)
            if r.returncode != status:
                fail(f"install {args} exited {r.returncode}, want {status}: {r.stdout} {r.stderr}")
            with open(config, encoding="utf-8") as f:
                if f.read() != saved:
                    fail(f"install {args} changed config.json")
        print("refused /SERVER= and a plain reinstall: config.json kept")

        # A pending upload of the user's, which uninstalling must keep.
        os.makedirs(state_dir, exist_ok=True)
        with open(state, "w") as f:
            f.write(STATE)

        wine(os.path.join(instdir, "uninstall.exe"), "/S")
        # The uninstaller copies itself away and goes on from there: wait.
        deadline = time.time() + 60
        while os.path.exists(instdir) and time.time() < deadline:
            time.sleep(0.5)
        if os.path.exists(instdir):
            fail(f"still there after uninstalling: {os.listdir(instdir)}")
        if os.path.exists(shortcut):
            fail("the shortcut is still there")
        if wine("reg", "query", UNINSTALL_KEY, check=False).returncode == 0:
            fail("the Uninstall key is still there")
        with open(state) as f:
            if f.read() != STATE:
                fail("the state file changed")
        with open(config, encoding="utf-8") as f:
            if f.read() != saved:
                fail("config.json changed")
        print("uninstalled; state file and config.json kept")
    finally:
        for left in [state, config]:
            if os.path.exists(left):
                os.remove(left)
        if os.path.isdir(state_dir):
            os.rmdir(state_dir)
    print("PASS")


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


if __name__ == "__main__":
    main()

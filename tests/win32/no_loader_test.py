#!/usr/bin/env python3
"""The Windows program needs no loader library of Microsoft's: nothing in
the sources uses or names WebView2Loader (outside docs/, which may say that
it is not used), the programs do not name it (in ASCII or UTF-16), and
neither the staged release files nor dist/ (what scripts/package made, when
it is there) hold such a DLL. What the installer installs is checked by
installer_test.py.

Usage: no_loader_test.py --source DIR --program EXE... [--stage DIR] [--dist DIR]
"""
import argparse
import os
import subprocess
import sys

NAME = "WebView2Loader"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--program", action="append", default=[])
    ap.add_argument("--stage")
    ap.add_argument("--dist")
    a = ap.parse_args()
    failures = []
    me = os.path.relpath(os.path.abspath(__file__), os.path.abspath(a.source))

    # The sources: every file git knows (tracked, or new and not ignored).
    r = subprocess.run(["git", "-C", a.source, "ls-files", "-co", "--exclude-standard", "-z"],
                       capture_output=True, check=True)
    files = [f for f in r.stdout.decode().split("\0") if f]
    if not files:
        failures.append(f"no source files listed in {a.source}")
    named = []
    for f in files:
        if f.startswith("docs/") or f == me:
            continue
        path = os.path.join(a.source, f)
        if not os.path.isfile(path):
            continue  # deleted in the work tree
        with open(path, "rb") as fh:
            data = fh.read()
        if NAME.lower().encode() in data.lower():
            named.append(f)
    if named:
        failures.append(f"{NAME} is named in: {named}")
    print(f"sources: {len(files)} files looked at, {len(named)} naming {NAME}")

    for program in a.program:
        with open(program, "rb") as fh:
            data = fh.read().lower()
        for form, needle in [("ASCII", NAME.lower().encode()),
                             ("UTF-16", NAME.lower().encode("utf-16-le"))]:
            if needle in data:
                failures.append(f"{program} names {NAME} ({form})")
        print(f"program: {os.path.basename(program)} names no {NAME}")

    for label, folder in [("stage", a.stage), ("dist", a.dist)]:
        if not folder:
            continue
        if not os.path.isdir(folder):
            # A visible skip (scripts/list-skips reads this form).
            print(f"ok 1 - {label} # SKIP {folder} does not exist (scripts/package makes dist/)")
            continue
        entries = os.listdir(folder)
        dlls = [e for e in entries if e.lower() == (NAME + ".dll").lower()]
        if dlls:
            failures.append(f"{folder} holds {dlls}")
        print(f"{label}: {sorted(entries)}")

    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()

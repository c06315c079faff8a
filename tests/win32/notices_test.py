#!/usr/bin/env python3
"""The third-party notices that the Windows installer ships, as
packaging/windows/notices.cmake writes them from the build's list: UTF-8 with
a byte-order mark, every line ended by CRLF, each library's source text in it
whole; and with one source missing it stops with an error naming that file
and writes nothing.

Usage: notices_test.py CMAKE SCRIPT WORKDIR NOTICES
NOTICES is the build's list, name|licence|whence|file per library.
"""
import os
import shutil
import subprocess
import sys

BOM = b"\xef\xbb\xbf"


def main():
    cmake, script, work, notices = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    def generate(entries, out):
        return subprocess.run([cmake, f"-DNOTICES={entries}", f"-DOUT={out}", "-P", script],
                              capture_output=True, text=True, timeout=60)

    out = os.path.join(work, "THIRD-PARTY-NOTICES.txt")
    r = generate(notices, out)
    if r.returncode != 0:
        fail(f"the generator exited {r.returncode}: {r.stderr}")
    with open(out, "rb") as f:
        written = f.read()
    if not written.startswith(BOM):
        fail("no UTF-8 byte-order mark")
    written.decode("utf-8")
    if b"\n" in written.replace(b"\r\n", b""):
        fail("a line is not ended by CRLF")
    fields = notices.split("|")
    for name, path in zip(fields[0::4], fields[3::4]):
        with open(path, "rb") as f:
            source = f.read().replace(b"\r\n", b"\n").rstrip(b"\n") + b"\n"
        if source.replace(b"\n", b"\r\n") not in written:
            fail(f"the text of {path} ({name}) is not in the notices whole")
        print("whole:", name)

    missing = os.path.join(work, "absent", "COPYING")
    out = os.path.join(work, "with-missing.txt")
    r = generate(f"{notices}|Absent|MIT|nowhere|{missing}", out)
    if r.returncode == 0 or missing not in r.stderr:
        fail(f"a missing source: exit {r.returncode}, stderr {r.stderr!r}")
    if os.path.exists(out):
        fail("a missing source still wrote the notices")
    print("missing source: refused")
    print("PASS")


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


if __name__ == "__main__":
    main()

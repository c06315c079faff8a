"""What the command line's end-to-end tests share, whichever system the
uploader runs on (cli_e2e.py, truth_e2e.py and secrets_e2e.py on Linux,
cli_windows_e2e.py under wine): their entry (the programs they run, named on
the command line), the development server they run against, the
uploader's environment, the archives the server stored, the check that
every kept file arrived exactly once with its exact bytes, and a proxy that
records what would have left the machine."""

import argparse
import collections
import hashlib
import os
import signal
import socket
import subprocess
import sys
import threading
import unittest
import zipfile

EMAIL = "ana@exemplo.com.br"
PASSWORD = "s3nh@ secreta"


def test_main(*options):
    """The entry of a test program run as a script: parses the programs it
    runs (--uploader, --devserver, --gentree, then each of `options`, a flag
    and its argparse keywords) into the main module's ARGS, and runs its
    unittest cases with the rest of the command line (names, -k)."""
    p = argparse.ArgumentParser()
    for flag in ("--uploader", "--devserver", "--gentree"):
        p.add_argument(flag, required=True)
    for flag, keywords in options:
        p.add_argument(flag, **keywords)
    args, rest = p.parse_known_args()
    sys.modules["__main__"].ARGS = args
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)


class Server:
    """A `vortanexa-devserver` on 127.0.0.1 with one account (by default
    EMAIL and PASSWORD), storing the archives it accepts in `store`."""

    def __init__(self, devserver, store, *extra, account=(EMAIL, PASSWORD)):
        self.proc = subprocess.Popen(
            [devserver, "--account", "%s:%s" % account, "--store", str(store), "--quiet",
             *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().strip()
        assert self.url.startswith("http://127.0.0.1:"), self.url

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def uploader_env(appdata, url, **over):
    """This process's environment without VORTANEXA_* variables, with the
    account (EMAIL and PASSWORD), the server and the state folder set, then
    `over` applied (a None value removes the variable)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORTANEXA_")}
    env.update(APPDATA=str(appdata), VORTANEXA_SERVER_URL=url, VORTANEXA_EMAIL=EMAIL,
               VORTANEXA_PASSWORD=PASSWORD)
    env.update(over)
    return {k: v for k, v in env.items() if v is not None}


def stored_entries(test, *stores):
    """Every entry of every archive in the store folders, each archive's
    CRCs checked: list of (archive, name, bytes)."""
    out = []
    for store in stores:
        if not store.exists():
            continue
        for arc in sorted(store.iterdir()):
            with zipfile.ZipFile(arc) as z:
                test.assertIsNone(z.testzip(), arc)
                for info in z.infolist():
                    out.append((arc.name, info.filename, z.read(info)))
    return out


def assert_arrived_once(test, entries, kept):
    """Each name of `kept` ({name: bytes}) is in `entries` exactly once with
    the same bytes, and nothing else is."""
    names = [n for _, n, _ in entries]
    twice = sorted(n for n, c in collections.Counter(names).items() if c > 1)
    test.assertEqual(twice, [], "files that arrived more than once")
    test.assertEqual(set(names), set(kept), "missing or extra files at the server")
    for _, name, data in entries:
        test.assertEqual(hashlib.sha256(data).digest(), hashlib.sha256(kept[name]).digest(), name)


class ProxyRecorder:
    """A stand-in HTTP proxy on 127.0.0.1 that records the request line of
    every request it gets and answers 502."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.seen = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                try:
                    conn.settimeout(10)
                    while b"\r\n" not in data:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                # A connection counts, whatever it managed to send.
                with self.lock:
                    self.seen.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
                try:
                    conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")
                except OSError:
                    pass

    def requests(self):
        with self.lock:
            return list(self.seen)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

"""What the command line's end-to-end tests share, whichever system the
uploader runs on (cli_e2e.py on Linux, cli_windows_e2e.py under wine): the
development server they run against, the archives it stored, and the check
that every kept file arrived exactly once with its exact bytes."""

import collections
import hashlib
import os
import signal
import subprocess
import zipfile

EMAIL = "ana@exemplo.com.br"
PASSWORD = "s3nh@ secreta"


class Server:
    """A `vortanexa-devserver` on 127.0.0.1 with one account, storing the
    archives it accepts in `store`."""

    def __init__(self, devserver, store, *extra):
        self.proc = subprocess.Popen(
            [devserver, "--account", f"{EMAIL}:{PASSWORD}", "--store", str(store), "--quiet",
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
    account, the server and the state folder set, then `over` applied (a
    None value removes the variable)."""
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

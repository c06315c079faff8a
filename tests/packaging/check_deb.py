#!/usr/bin/env python3
"""Checks the Debian package as dpkg, lintian and a desktop will see it.

Builds the .deb from the finished build tree with cpack (the install rules of
cmake/linux-package.cmake; nothing is compiled), unpacks it into a scratch
root with `dpkg -x`, and checks:

- the control fields, and that every dependency is a real package whose
  installed version satisfies it here;
- the file list, owners and modes, the md5sums, a stripped binary, the
  changelog's version;
- lintian reports no error and no warning (its whole output goes to the log);
- the manual page names this version and carries the program's --help;
- the installed binary runs `--version` and `status --json`, with HOME and
  XDG_STATE_HOME in a temporary folder, reading a state file placed there;
- desktop-file-validate accepts the installed entry, whose Exec and Icon name
  files of the package;
- under an X server (run it with xvfb-run), the installed program's window
  has the WM_CLASS that the entry's StartupWMClass names, and its icon comes
  from the package's hicolor tree.

Usage: check_deb.py BUILD_DIR WORK_DIR VERSION
"""

import configparser
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

BUILD = ""
WORK = ""
VERSION = ""
NAME = "vortanexa-uploader"
TITLE = "Vortanexa - Envio de XMLs"
ICON_SIZES = [256, 128, 64, 48, 32, 16]
DOC = "usr/share/doc/" + NAME
MAN = "usr/share/man/man1/%s.1.gz" % NAME

DEB = ""   # the package built by setUpModule
ROOT = ""  # where it is unpacked


def run(*cmd, env=None, timeout=300):
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" %
                             (" ".join(cmd), proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout


def setUpModule():
    global DEB, ROOT
    out = os.path.join(WORK, "out")
    ROOT = os.path.join(WORK, "root")
    for d in (out, ROOT):
        shutil.rmtree(d, ignore_errors=True)
    run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError("cpack wrote %r into %s, not one .deb" % (debs, out))
    DEB = os.path.join(out, debs[0])
    run("dpkg", "-x", DEB, ROOT)


def members(tar_bytes):
    """{path without "./": TarInfo} and {path: bytes} of a tar stream."""
    infos, data = {}, {}
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        for m in tar.getmembers():
            path = m.name.removeprefix("./").rstrip("/")
            if not path:
                continue
            infos[path] = m
            if m.isfile():
                data[path] = tar.extractfile(m).read()
    return infos, data


def deb_tar(what):
    return subprocess.run(["dpkg-deb", what, DEB], capture_output=True, check=True).stdout


def control():
    text = run("dpkg-deb", "--field", DEB)
    fields = {}
    for line in text.splitlines():
        if line.startswith(" "):
            continue
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def desktop_entry():
    parser = configparser.RawConfigParser(delimiters=("=",))
    parser.optionxform = str
    parser.read(os.path.join(ROOT, "usr/share/applications", NAME + ".desktop"))
    return parser["Desktop Entry"]


class Control(unittest.TestCase):
    def test_fields(self):
        c = control()
        arch = run("dpkg", "--print-architecture").strip()
        self.assertEqual(c["Package"], NAME)
        self.assertEqual(c["Version"], VERSION)
        self.assertEqual(c["Architecture"], arch)
        self.assertEqual(os.path.basename(DEB), "%s_%s_%s.deb" % (NAME, VERSION, arch))
        self.assertEqual(c["Section"], "net")
        self.assertEqual(c["Priority"], "optional")
        self.assertRegex(c["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertTrue(c["Description"], "a synopsis")
        self.assertGreater(int(c["Installed-Size"]), 0)

    def test_dependencies_are_the_runtime_libraries_and_hold_here(self):
        depends = control()["Depends"]
        names = set()
        for clause in depends.split(","):
            satisfied = []
            for alt in clause.split("|"):
                m = re.fullmatch(r"\s*([a-z0-9][a-z0-9.+-]*)(?::\w+)?\s*(?:\((\S+)\s+(\S+)\))?\s*", alt)
                self.assertIsNotNone(m, "dependency %r" % alt)
                name, op, version = m.groups()
                names.add(name)
                self.assertFalse(name.endswith("-dev"), "a development package: %s" % name)
                query = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name],
                                       capture_output=True, text=True)
                if query.returncode != 0 or not query.stdout:
                    satisfied.append(False)
                    continue
                ok = True
                if op:
                    ok = subprocess.run(["dpkg", "--compare-versions", query.stdout,
                                         {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge",
                                          ">>": "gt"}[op], version]).returncode == 0
                satisfied.append(ok)
            self.assertTrue(any(satisfied), "not satisfied on this machine: %s" % clause.strip())
        for lib in ["libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0",
                    "libjavascriptcoregtk-4.1-0", "libglib2.0-0", "libcurl4", "zlib1g",
                    "libdeflate0"]:
            self.assertIn(lib, names, "Depends: " + depends)


class Contents(unittest.TestCase):
    def test_files_owners_and_modes(self):
        infos, _ = members(deb_tar("--fsys-tarfile"))
        files = {p for p, m in infos.items() if not m.isdir()}
        expected = {
            "usr/bin/" + NAME,
            "usr/share/applications/%s.desktop" % NAME,
            DOC + "/copyright",
            DOC + "/changelog.gz",
            MAN,
            "usr/share/icons/hicolor/scalable/apps/%s.svg" % NAME,
        } | {"usr/share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, NAME) for n in ICON_SIZES}
        self.assertEqual(files, expected)
        for path, m in infos.items():
            with self.subTest(path=path):
                self.assertEqual((m.uname, m.gname, m.uid, m.gid), ("root", "root", 0, 0))
                self.assertTrue(m.isdir() or m.isfile(), "no links or devices")
                want = 0o755 if m.isdir() or path == "usr/bin/" + NAME else 0o644
                self.assertEqual(oct(m.mode), oct(want))

    def test_md5sums_cover_every_file(self):
        _, control_files = members(deb_tar("--ctrl-tarfile"))
        _, data = members(deb_tar("--fsys-tarfile"))
        listed = {}
        for line in control_files["md5sums"].decode().splitlines():
            digest, path = line.split(None, 1)
            listed[path] = digest
        self.assertEqual(listed, {p: hashlib.md5(b).hexdigest() for p, b in data.items()})

    def test_binary_is_stripped(self):
        sections = run("readelf", "--sections", "--wide", os.path.join(ROOT, "usr/bin", NAME))
        self.assertIn(".text", sections)
        for name in [".symtab", ".debug_info", ".debug_line"]:
            self.assertNotIn(" %s " % name, sections)

    def test_changelog_names_this_version(self):
        with gzip.open(os.path.join(ROOT, DOC, "changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertRegex(first, r"^%s \(%s\) " % (NAME, re.escape(VERSION)))


    def test_manual_page_carries_the_help(self):
        with gzip.open(os.path.join(ROOT, MAN), "rt") as f:
            page = f.read()
        self.assertRegex(page, r'(?m)^\.TH VORTANEXA-UPLOADER "1" "[^"]+" "%s %s"' %
                         (NAME, re.escape(VERSION)))
        self.assertRegex(page, r"(?m)^\.SH FILES$")
        # help2man's text is the program's --help, its dashes escaped.
        help_text = run(os.path.join(ROOT, "usr/bin", NAME), "--help",
                        env=scratch_env(tempfile.gettempdir()))
        for word in ["upload", "status", "clear", "VORTANEXA_SERVER_URL", "uso incorreto"]:
            self.assertIn(word, help_text)
            self.assertIn(word.replace("-", "\\-"), page)


class Lintian(unittest.TestCase):
    def test_no_errors_or_warnings(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian not installed; the package is not checked by it")
        proc = subprocess.run(["lintian", "--display-info", DEB], capture_output=True, text=True,
                              timeout=600)
        print("lintian:\n" + (proc.stdout or "(no tags)\n"), end="")
        found = [line for line in proc.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(found, [])
        self.assertEqual(proc.returncode, 0, proc.stderr)


def scratch_env(home):
    """The environment without the user's state: HOME and XDG_STATE_HOME in `home`."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("APPDATA", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                        "XDG_DATA_HOME")}
    env.update(HOME=home, XDG_STATE_HOME=os.path.join(home, "state"),
               XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               VORTANEXA_SERVER_URL="http://127.0.0.1:9")
    return env


class InstalledProgram(unittest.TestCase):
    def setUp(self):
        self.binary = os.path.join(ROOT, "usr/bin", NAME)
        self.home = tempfile.mkdtemp(prefix="vx-deb-home-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.env = scratch_env(self.home)

    def test_version(self):
        self.assertEqual(run(self.binary, "--version", env=self.env), "%s %s\n" % (NAME, VERSION))

    def test_status_reads_the_state_under_xdg_state_home(self):
        status = json.loads(run(self.binary, "status", "--json", env=self.env))
        self.assertEqual(status, {"has_pending": False, "folder": "", "batches_sent": 0,
                                  "batches_total": 0, "total_xml": 0})
        state = os.path.join(self.home, "state", "Vortanexa", "upload-state.json")
        os.makedirs(os.path.dirname(state))
        with open(state, "w") as f:
            json.dump({"session_id": "0badcafe-1111-4222-8333-444455556666",
                       "folder": "/dados/xml", "server": "http://127.0.0.1:9",
                       "started_at": "2025-01-02T03:04:05Z", "total_xml": 4100,
                       "total_ignored": 7, "batches_sent": 2, "batches_total": 0,
                       "sent_files": {}, "errors": None}, f)
        status = json.loads(run(self.binary, "status", "--json", env=self.env))
        self.assertEqual(status, {"has_pending": True, "folder": "/dados/xml", "batches_sent": 2,
                                  "batches_total": 0, "total_xml": 4100})
        self.assertIn("/dados/xml", run(self.binary, "status", env=self.env))


class DesktopEntry(unittest.TestCase):
    def test_installed_entry_names_package_files(self):
        entry = desktop_entry()
        self.assertTrue(os.access(os.path.join(ROOT, "usr/bin", entry["Exec"]), os.X_OK))
        for n in ICON_SIZES:
            self.assertTrue(os.path.isfile(os.path.join(
                ROOT, "usr/share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, entry["Icon"]))))
        self.assertEqual(entry["StartupWMClass"], NAME)

    def test_installed_entry_validates(self):
        if not shutil.which("desktop-file-validate"):
            self.skipTest("desktop-file-validate not installed (desktop-file-utils); "
                          "the entry is not validated")
        run("desktop-file-validate", os.path.join(ROOT, "usr/share/applications", NAME + ".desktop"))


def x11(*args, timeout=30):
    return run(*args, timeout=timeout)


class Window(unittest.TestCase):
    """The installed program's window, as a window manager reads it."""

    def test_window_class_and_icon(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no X display (run under xvfb-run); the window's class is not checked")
        for tool in ("xdotool", "xprop"):
            if not shutil.which(tool):
                self.skipTest("%s not installed; the window's class is not checked" % tool)
        home = tempfile.mkdtemp(prefix="vx-deb-window-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        env = scratch_env(home)
        # The package's share/ first, as if installed: the icon theme is searched there.
        env["XDG_DATA_DIRS"] = os.path.join(ROOT, "usr/share") + ":/usr/share"
        log = open(os.path.join(home, "stderr.txt"), "w+")
        self.addCleanup(log.close)
        proc = subprocess.Popen([os.path.join(ROOT, "usr/bin", NAME)], env=env,
                                stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        self.addCleanup(self.stop, proc)
        win = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            found = subprocess.run(["xdotool", "search", "--name", "^%s$" % re.escape(TITLE)],
                                   capture_output=True, text=True)
            ids = found.stdout.split()
            if ids:
                self.assertEqual(len(ids), 1, "one window titled %r" % TITLE)
                win = ids[0]
                break
            time.sleep(0.2)
        if win is None:
            log.seek(0)
            self.fail("no window; program exit %r, stderr:\n%s" % (proc.poll(), log.read()))

        wm_class = x11("xprop", "-id", win, "WM_CLASS")
        m = re.fullmatch(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"\n', wm_class)
        self.assertIsNotNone(m, wm_class)
        startup_class = desktop_entry()["StartupWMClass"]
        self.assertEqual(m.groups(), (startup_class, startup_class))

        icon = x11("xprop", "-id", win, "_NET_WM_ICON")
        sizes = set(re.findall(r"Icon \((\d+) x \1\)", icon))
        self.assertTrue(sizes, "no _NET_WM_ICON: the theme icon %r was not found" % NAME)

    @staticmethod
    def stop(proc):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if proc.poll() is not None:
                break
            try:
                os.killpg(proc.pid, sig)
                proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    BUILD, WORK, VERSION = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)

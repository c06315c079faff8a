#!/usr/bin/env python3
"""End-to-end tests of `vortanexa-uploader.exe` under wine against
`vortanexa-devserver` running on Linux.

Each case starts a fresh development server on 127.0.0.1, makes its folders
on the Linux side and runs the Windows executable as a user would from
cmd.exe: paths in their Windows form (the Linux root is drive Z: inside
wine), the state folder set through APPDATA. vx-e2e-helper.exe
(tests/win32/e2e_helper.cc) sets that variable as a Windows parent does
(wine replaces APPDATA with its own for a process started from Linux) and
plays the ERP that holds a file open for writing.

Written for Windows' behaviour; a check where wine is known to differ would
be skipped under wine only, with the reason (none of these cases needs one:
they use plain HTTP on loopback, without redirects or gzip; the one proxy is
named "127.0.0.1:PORT" for a target named "localhost", which wine's WinHTTP
handles as Windows does)."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from e2e_support import (PASSWORD, ProxyRecorder, Server, assert_arrived_once, stored_entries,
                         test_main, uploader_env)

ARGS = None
BATCH = 2000
MAX_PATH = 260


def win_path(path):
    """The Windows form of a Linux path inside wine: drive Z: is the root."""
    return "Z:" + str(path).replace("/", "\\")


def setUpModule():
    for tool in (ARGS.devserver, ARGS.gentree):
        if not os.access(tool, os.X_OK):
            raise RuntimeError("missing %s: build the Linux tools (scripts/test-windows does)" % tool)
    # The drive mapping the paths below rely on, as wine itself gives it.
    probe = tempfile.mkdtemp(prefix="vx-win-e2e-probe-")
    try:
        r = subprocess.run([*ARGS.wine, "winepath", "-w", probe], capture_output=True, text=True,
                           env=wine_env(), timeout=120)
        if r.stdout.strip() != win_path(probe):
            raise RuntimeError("winepath -w %s gave %r, not %r" % (probe, r.stdout, win_path(probe)))
    finally:
        os.rmdir(probe)


def wine_env(base=None):
    # Wine converts the Linux side's arguments and file names with the
    # locale's character set: UTF-8, whatever the caller's locale.
    env = dict(base if base is not None else os.environ)
    env.update(LC_ALL="C.UTF-8", LANG="C.UTF-8")
    return env


class WindowsCliTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vx-win-e2e-"))
        self.store = self.dir / "store"
        # Accents in the state folder's name: APPDATA is read as UTF-16.
        self.appdata = self.dir / "Usuário Conceição"
        # ... and in the documents folder's, given as an argument.
        self.docs = self.dir / "Notas Fiscais São João – 2024"
        self.server = Server(ARGS.devserver, self.store)
        self.holders = []

    def tearDown(self):
        for h in self.holders:
            if h.poll() is None:
                h.kill()
            h.wait(timeout=30)
            h.stdin.close()
            h.stdout.close()
        self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self, **over):
        return wine_env(uploader_env(win_path(self.appdata), self.server.url, **over))

    def command(self, *args, appdata=None):
        """The uploader's command line, run through the helper that sets
        APPDATA as a Windows parent would."""
        appdata = self.appdata if appdata is None else appdata
        return [*ARGS.wine, ARGS.helper, "env", "APPDATA=" + win_path(appdata), "--",
                win_path(ARGS.uploader), *args]

    def run_cli(self, *args, env=None, stdin=""):
        return subprocess.run(self.command(*args), env=env or self.env(), input=stdin,
                              capture_output=True, text=True, timeout=300)

    def state_file(self):
        return self.appdata / "Vortanexa" / "upload-state.json"

    def gen(self, files, folders=3, ignored=True):
        cmd = [ARGS.gentree, "--files", str(files), "--folders", str(folders), "--bytes", "5000"]
        if ignored:
            cmd.append("--mixed")
        subprocess.run([*cmd, str(self.docs)], check=True, capture_output=True)

    def kept_files(self):
        return {p.name: p.read_bytes() for p in self.docs.rglob("NFe*.xml")}

    def hold(self, path, share):
        """A Windows process holding `path` open for writing (`share`:
        "share-read" as an ERP does, or "exclusive"), once it says so."""
        h = subprocess.Popen([*ARGS.wine, ARGS.helper, "hold", win_path(path), share],
                             env=wine_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        self.holders.append(h)
        self.assertEqual(h.stdout.readline().strip(), "ready", "the holder could not open " + share)
        return h

    def uploader_running(self):
        """Whether a process of this case's uploader is alive: wine shows a
        program's Windows command line as its Linux one."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().decode("utf-8", "replace")
            except OSError:
                continue
            if "vortanexa-uploader.exe" in cmdline and self.dir.name in cmdline:
                return True
        return False

    def tell(self, holder, line):
        holder.stdin.write(line + "\n")
        holder.stdin.flush()
        return holder.stdout.readline().strip()

    def test_every_kept_file_arrives_once_and_byte_identical(self):
        self.gen(150)
        notes = sorted(self.docs.rglob("NFe*.xml"))
        # Names with accents (UTF-8 here, UTF-16 to the program, UTF-8 in
        # the archive).
        accented = []
        for note, suffix in zip(notes[:3], ["-filial São Paulo", "-Açúcar e Álcool", "-índio ü"]):
            accented.append(note.rename(note.with_name(note.stem + suffix + ".xml")))
        # A folder whose Windows path is beyond MAX_PATH, accents included.
        deep = self.docs
        for i in range(4):
            deep = deep / ("Distribuidora de Alimentos Conceição Ltda - filial %d - arquivo" % i)
        deep.mkdir(parents=True)
        far = [note.rename(deep / note.name) for note in notes[3:6]]
        far.append(accented[2].rename(deep / accented[2].name))
        for f in far:
            self.assertGreater(len(win_path(f)), MAX_PATH)
        # One document an ERP is writing (it shares reading), one another
        # program holds without sharing: that one cannot be read, fails, and
        # keeps the session for a resumed run.
        writing, locked = notes[10], notes[11]
        erp = self.hold(writing, "share-read")
        holder = self.hold(locked, "exclusive")
        # Two documents of one base name and other bytes, in two folders.
        (self.docs / "x").mkdir()
        (self.docs / "y").mkdir()
        shutil.copyfile(notes[20], self.docs / "x" / "dup.xml")
        shutil.copyfile(notes[21], self.docs / "y" / "dup.xml")
        report = self.dir / "r.jsonl"

        r = self.run_cli("upload", "--json", "--summary", "--report", win_path(report),
                         win_path(self.docs))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("1 arquivo(s) com falha", r.stderr)
        records = [json.loads(line) for line in r.stdout.splitlines()]
        progress, summary = records[:-1], records[-1]
        self.assertEqual(sum(1 for rec in progress if rec["done"]), 1)
        self.assertTrue(progress[-1]["done"])
        self.assertEqual(list(progress[-1].keys()),
                         ["scanned_xmls", "valid_found", "ignored_found", "scan_done",
                          "batches_sent", "files_sent", "errors", "done"])
        final = progress[-1]
        self.assertEqual((final["valid_found"], final["files_sent"], final["batches_sent"],
                          final["errors"]), (151, 151, 2, 0))
        self.assertEqual(summary["ignored"]["unreadable"], 0)
        rows = {json.loads(line)["caminho"]: json.loads(line)
                for line in report.read_text(encoding="utf-8").splitlines()}
        locked_row = rows[os.path.relpath(locked, self.docs).replace("/", "\\")]
        self.assertEqual(locked_row["resultado"], "falhou")
        self.assertTrue(locked_row["erro"].startswith("erro ao abrir %s: " % locked.name),
                        locked_row)

        entries = stored_entries(self, self.store)
        dups = sorted(data for _, name, data in entries if name == "dup.xml")
        self.assertEqual(dups, sorted([notes[20].read_bytes(), notes[21].read_bytes()]))
        kept = self.kept_files()
        del kept[locked.name]
        assert_arrived_once(self, [e for e in entries if e[1] != "dup.xml"], kept)
        for f in [*accented[:2], *far, writing]:
            self.assertIn(f.name, kept)
        st = self.run_cli("status", "--json")
        self.assertEqual(json.loads(st.stdout)["has_pending"], True)

        # Released, the locked document goes with a resumed run, alone.
        self.assertEqual(self.tell(holder, "close"), "closed")
        r = self.run_cli("upload", "--resume", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        after = stored_entries(self, self.store)
        self.assertEqual(sorted({e[1] for e in after} - {e[1] for e in entries}), [locked.name])
        self.assertEqual(len(after), len(entries) + 1)

        # The ERP's handle kept working through the run, and still does.
        self.assertEqual(self.tell(erp, "append <!-- mais -->"), "ok")
        self.assertEqual(self.tell(erp, "close"), "closed")
        self.assertTrue(writing.read_bytes().endswith(b"<!-- mais -->"))
        st = self.run_cli("status", "--json")
        self.assertEqual(json.loads(st.stdout)["has_pending"], False)

    def test_killed_run_resumes_and_every_file_arrives_once(self):
        self.gen(BATCH + 10, ignored=False)
        kept = self.kept_files()
        # The server takes the first batch, then answers 503 to every
        # upload: the program waits to retry batch 2, nothing in flight.
        port = self.server.url.rsplit(":", 1)[1]
        self.server.stop()
        first_store = self.dir / "store-1"
        self.server = Server(ARGS.devserver, first_store, "--port", port,
                             "--fail-every", "1000000", "--fail-burst", "999999")
        run = subprocess.Popen(self.command("upload", "--json", win_path(self.docs)),
                               env=self.env(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            # Killed once the state records batch 1.
            deadline = time.monotonic() + 240
            recorded = None
            while run.poll() is None and time.monotonic() < deadline:
                try:
                    recorded = json.loads(self.state_file().read_text())
                except (OSError, ValueError):
                    recorded = None
                if recorded and recorded.get("batches_sent") == 1:
                    break
                time.sleep(0.05)
            self.assertIsNone(run.poll(), "the run ended before it could be killed")
            self.assertEqual(len(recorded["sent_files"]), BATCH)
            self.assertEqual(recorded["folder"], win_path(self.docs))
        finally:
            run.send_signal(signal.SIGKILL)
            run.wait(timeout=30)
        # The kill ends the program, not only its parent (the helper's job).
        deadline = time.monotonic() + 60
        while self.uploader_running() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(self.uploader_running(), "the uploader outlived the killed parent")
        self.assertEqual(len(stored_entries(self, first_store)), BATCH)

        st = self.run_cli("status", "--json")
        self.assertEqual(json.loads(st.stdout),
                         {"has_pending": True, "folder": win_path(self.docs), "batches_sent": 1,
                          "batches_total": recorded["batches_total"],
                          "total_xml": recorded["total_xml"]})

        # The same address again, now healthy.
        self.server.stop()
        self.server = Server(ARGS.devserver, self.store, "--port", port)
        r = self.run_cli("upload", "--resume", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        final = json.loads(r.stdout.splitlines()[-1])
        self.assertEqual((final["done"], final["files_sent"], final["errors"]),
                         (True, BATCH + 10, 0))
        assert_arrived_once(self, stored_entries(self, first_store, self.store), kept)
        self.assertFalse(self.state_file().exists())

    def test_exit_statuses_messages_and_text(self):
        self.gen(3, folders=0, ignored=False)
        missing = self.dir / "Pasta Ausência"
        a_file = next(self.docs.glob("*.xml"))
        cases = [
            # (args, env overrides, stdin, exit status, text on stderr)
            (["upload", win_path(self.docs)], {"VORTANEXA_PASSWORD": "errada"}, "", 2,
             "email ou senha incorretos"),
            (["upload", "--password-stdin", win_path(self.docs)], {"VORTANEXA_PASSWORD": None},
             PASSWORD + "\n", 0, ""),
            (["upload", "--json", win_path(missing)], {}, "", 4,
             "pasta nao encontrada: " + win_path(missing)),
            (["upload", win_path(a_file)], {}, "", 4, "nao e uma pasta: " + win_path(a_file)),
            (["upload", win_path(self.docs)], {"VORTANEXA_SERVER_URL": "http://127.0.0.1:1"}, "",
             2, "erro de conexao: "),
            (["upload", "--bogus", win_path(self.docs)], {}, "", 64, "opcao desconhecida"),
        ]
        for args, over, stdin, code, text in cases:
            with self.subTest(args=args, over=over):
                r = self.run_cli(*args, env=self.env(**over), stdin=stdin)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn(PASSWORD, r.stdout + r.stderr)
                if "--json" in args:
                    records = [json.loads(line) for line in r.stdout.splitlines()]
                    self.assertEqual(len(records), 1, r.stdout)
                    self.assertEqual((records[0]["error_msg"], records[0]["done"]), (text, True))
        self.assertEqual(self.run_cli("--version").stdout, "vortanexa-uploader 1.0.0\n")

        # Status text and clear, with a pending session of an accented
        # folder: UTF-8 bytes on the standard output, LF line ends.
        self.state_file().parent.mkdir(parents=True, exist_ok=True)
        self.state_file().write_text(json.dumps({"folder": "C:\\Contábil\\XML Março",
                                                 "batches_sent": 2}), encoding="utf-8")
        r = subprocess.run(self.command("status"), env=self.env(), capture_output=True,
                           timeout=300)
        self.assertEqual((r.returncode, r.stdout),
                         (0, ("Envio pendente\nPasta: C:\\Contábil\\XML Março\nLotes enviados: 2\n"
                              "XMLs validos: 0\nServidor: %s (origem: VORTANEXA_SERVER_URL)\n"
                              % self.server.url).encode()))
        self.assertEqual(self.run_cli("clear").returncode, 0)
        self.assertFalse(self.state_file().exists())
        self.assertIn("Nenhum envio pendente", self.run_cli("status").stdout)


    def config_file(self):
        return self.appdata / "Vortanexa" / "config.json"

    def test_each_server_source_wins_in_its_turn(self):
        """--server, then VORTANEXA_SERVER_URL, then config.json beside the
        state under APPDATA, then the build's default."""
        self.gen(3, folders=0, ignored=False)
        line = Server(ARGS.devserver, self.dir / "store-line")
        config = Server(ARGS.devserver, self.dir / "store-config")
        try:
            self.config_file().parent.mkdir(parents=True)
            self.config_file().write_text(json.dumps({"server": config.url + "/"}))
            stores = {"line": self.dir / "store-line", "env": self.store,
                      "config": self.dir / "store-config"}
            cases = [
                # (--server given, variable set, where the archive lands, origin in status)
                (True, True, "line", "--server"),
                (False, True, "env", "VORTANEXA_SERVER_URL"),
                (False, False, "config", win_path(self.config_file())),
            ]
            for given, variable, lands, origin in cases:
                with self.subTest(lands=lands):
                    args = ["--server", line.url] if given else []
                    env = self.env() if variable else self.env(VORTANEXA_SERVER_URL=None)
                    counts = {k: len(stored_entries(self, v)) for k, v in stores.items()}
                    r = self.run_cli("upload", *args, win_path(self.docs), env=env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    after = {k: len(stored_entries(self, v)) for k, v in stores.items()}
                    self.assertEqual({k: after[k] - counts[k] for k in stores},
                                     {k: 3 if k == lands else 0 for k in stores})
                    st = self.run_cli("status", *args, env=env)
                    url = {"line": line.url, "env": self.server.url, "config": config.url}[lands]
                    self.assertEqual(st.stdout.splitlines()[-1],
                                     "Servidor: %s (origem: %s)" % (url, origin))
            self.config_file().unlink()
            st = self.run_cli("status", env=self.env(VORTANEXA_SERVER_URL=None))
            self.assertRegex(st.stdout.splitlines()[-1],
                             r"^Servidor: \S+ \(origem: padrao desta versao\)$")
        finally:
            line.stop()
            config.stop()

    def test_plain_http_elsewhere_is_refused_before_anything_is_sent(self):
        """Every request goes through a recording proxy on loopback: a
        refused address sends it nothing; an allowed one reaches it."""
        self.gen(3, folders=0, ignored=False)
        with ProxyRecorder() as proxy:
            via = {"http_proxy": proxy.url}
            for args, over, message in [
                    (["--server", "http://10.255.255.1:8080/"], {},
                     "--server: o endereco http://10.255.255.1:8080 nao e seguro: use https://"),
                    ([], {"VORTANEXA_SERVER_URL": "http://example.invalid"},
                     "VORTANEXA_SERVER_URL: o endereco http://example.invalid nao e seguro: "
                     "use https://")]:
                with self.subTest(args=args, over=over):
                    r = self.run_cli("upload", *args, win_path(self.docs),
                                     env=self.env(**via, **over))
                    self.assertEqual(r.returncode, 64, r.stderr)
                    self.assertEqual(r.stderr, "vortanexa-uploader: %s\n" % message)
                    self.assertEqual(proxy.requests(), [])
            r = self.run_cli("upload", "--server", "http://localhost:1", win_path(self.docs),
                             env=self.env(**via))
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(proxy.requests(), ["POST http://localhost:1/auth/login HTTP/1.1"])


if __name__ == "__main__":
    test_main(("--helper", dict(required=True)),
              ("--wine", dict(nargs="+", required=True,
                              help="the command that runs a Windows program (CMake's emulator), "
                                   "last")))

#!/usr/bin/env python3
"""End-to-end tests of `vortanexa-uploader` against `vortanexa-devserver`.

Each case starts a fresh development server on loopback, runs the real
executable as a user would, and checks what the server stored."""

import csv
import errno
import fcntl
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from e2e_support import (EMAIL, PASSWORD, ProxyRecorder, Server, assert_arrived_once,
                         stored_entries, test_main, uploader_env)

ARGS = None


KEY_RE = re.compile(rb'(?:\sId=(["\'])(?:NFe|CTe|MDFe|BPe|CFe|NF3e|NFCom|GTVe)?(\d{44})\1'
                    rb'|<(?:[\w.-]+:)?ch(?:NFe|CTe|MDFe|BPe|NF3e|NFCom|GTVe)>(\d{44})<)')
KEY = "35240112345678000195550010000012341000012345"


def walk(root):
    """The .xml entries under root in the uploader's walk order: each
    folder's names sorted by their bytes, a sub-folder's content right
    after it."""
    out = []
    for name in sorted(os.listdir(root), key=os.fsencode):
        path = os.path.join(root, name)
        if os.path.isdir(path) and not os.path.islink(path):
            out.extend(walk(path))
        elif name.lower().endswith(".xml"):
            out.append(path)
    return out


def head_key(path):
    with open(path, "rb") as f:
        m = KEY_RE.search(f.read(2048))
    return (m.group(2) or m.group(3)).decode() if m else ""


def read_report_csv(path):
    """The rows of a CSV report as dicts, read as a spreadsheet user's
    tools would: UTF-8 with BOM, ';', CRLF."""
    raw = path.read_bytes()
    assert raw.startswith(b"\xef\xbb\xbf"), raw[:10]
    assert raw.endswith(b"\r\n") and b"\n" not in raw.replace(b"\r\n", b""), "line ends"
    with open(path, newline="", encoding="utf-8-sig") as f:
        return list(csv.DictReader(f, delimiter=";"))


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vx-e2e-"))
        self.store = self.dir / "store"
        self.appdata = self.dir / "appdata"
        self.docs = self.dir / "docs"
        self.server = Server(ARGS.devserver, self.store)

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self, **over):
        return uploader_env(self.appdata, self.server.url, **over)

    def run_cli(self, *args, env=None, stdin=None, cwd=None):
        return subprocess.run([ARGS.uploader, *args], env=env or self.env(), input=stdin,
                              capture_output=True, text=True, timeout=300, cwd=cwd)

    def state_file(self):
        return self.appdata / "Vortanexa" / "upload-state.json"

    def seed_state(self, folder, sent=()):
        """A pending session of `folder`; returns the file's exact bytes."""
        state = {"session_id": "0badcafe-1111-4222-8333-444455556666", "folder": str(folder),
                 "server": self.server.url, "started_at": "2025-01-02T03:04:05.1234567-03:00",
                 "total_xml": 2500, "total_ignored": 0, "batches_sent": 1, "batches_total": 0,
                 "sent_files": {n: True for n in sent}, "errors": None}
        self.state_file().parent.mkdir(parents=True, exist_ok=True)
        data = json.dumps(state).encode()
        self.state_file().write_bytes(data)
        return data

    def restart_server(self, *extra):
        self.server.stop()
        shutil.rmtree(self.store, ignore_errors=True)
        self.server = Server(ARGS.devserver, self.store, *extra)

    def gen(self, files, folders=5, ignored=True):
        cmd = [ARGS.gentree, "--files", str(files), "--folders", str(folders), "--bytes", "5000"]
        if ignored:
            cmd.append("--mixed")
        subprocess.run([*cmd, str(self.docs)], check=True, capture_output=True)

    def stored_entries(self):
        """Every entry of every stored archive: list of (archive, name, bytes)."""
        return stored_entries(self, self.store)

    def kept_files(self):
        return {p.name: p.read_bytes() for p in self.docs.rglob("NFe*.xml")}

    def test_every_kept_file_arrives_once_and_byte_identical(self):
        self.gen(4100)
        r = self.run_cli("upload", "--json", str(self.docs))
        self.assertEqual(r.returncode, 0, r.stderr)
        records = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertTrue(records[-1]["done"])
        self.assertEqual(sum(1 for rec in records if rec["done"]), 1)
        self.assertEqual(list(records[-1].keys()),
                         ["scanned_xmls", "valid_found", "ignored_found", "scan_done",
                          "batches_sent", "files_sent", "errors", "done"])
        final = records[-1]
        self.assertEqual((final["valid_found"], final["files_sent"], final["batches_sent"],
                          final["errors"]), (4100, 4100, 3, 0))

        entries = self.stored_entries()
        assert_arrived_once(self, entries, self.kept_files())
        archives = sorted({a for a, _, _ in entries})
        self.assertEqual([a.split("-", 1)[1].rsplit("-", 1)[1] for a in archives],
                         ["1.zip", "2.zip", "3.zip"])
        # Nothing pending after a clean run.
        st = self.run_cli("status", "--json")
        self.assertEqual(json.loads(st.stdout)["has_pending"], False)

    def test_resume_sends_only_what_is_missing(self):
        self.gen(2500, ignored=False)
        kept = self.kept_files()
        # A pending session that already holds the first 2000 names.
        first = sorted(kept)[:2000]
        # Continued with its folder named, and without (from elsewhere).
        for args, cwd in [([str(self.docs)], None), ([], "/")]:
            with self.subTest(args=args):
                self.restart_server()
                self.seed_state(self.docs, first)
                st = json.loads(self.run_cli("status", "--json").stdout)
                self.assertEqual(st, {"has_pending": True, "folder": str(self.docs),
                                      "batches_sent": 1, "batches_total": 0, "total_xml": 2500})

                r = self.run_cli("upload", "--resume", "--json", *args, cwd=cwd)
                self.assertEqual(r.returncode, 0, r.stderr)
                final = json.loads(r.stdout.splitlines()[-1])
                self.assertEqual((final["files_sent"], final["batches_sent"]), (2500, 1))
                entries = self.stored_entries()
                self.assertEqual({n for _, n, _ in entries}, set(kept) - set(first))
                self.assertEqual({a for a, _, _ in entries}, {"000001-batch-0badcafe-1.zip"})
                self.assertFalse(self.state_file().exists())

    def test_a_folder_that_is_not_there_never_ends_as_a_clean_run(self):
        self.gen(3, folders=0, ignored=False)
        usb = self.dir / "pendrive" / "XML"
        a_file = next(self.docs.glob("*.xml"))
        cases = [
            # (pending session's folder, upload arguments, status, message on stderr)
            (usb, ["upload", "--resume"], 4, "pasta nao encontrada: %s" % usb),
            (usb, ["upload", "--resume", str(usb)], 4, "pasta nao encontrada: %s" % usb),
            (usb, ["upload", "--resume", "--json", str(usb)], 4, "pasta nao encontrada: %s" % usb),
            (None, ["upload", str(usb)], 4, "pasta nao encontrada: %s" % usb),
            (None, ["upload", str(a_file)], 4, "nao e uma pasta: %s" % a_file),
            # Another folder's session is refused before signing in: the
            # server's address is unreachable here, so a sign-in would fail
            # with status 2.
            (usb, ["upload", "--resume", str(self.docs)], 4,
             "o envio pendente e da pasta %s, nao desta" % usb),
        ]
        for pending, args, code, text in cases:
            with self.subTest(args=args, pending=pending):
                self.state_file().unlink(missing_ok=True)
                before = self.seed_state(pending) if pending else None
                env = self.env()
                if "o envio pendente" in text:
                    env["VORTANEXA_SERVER_URL"] = "http://127.0.0.1:1"
                r = self.run_cli(*args, env=env)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
                if "--json" in args:
                    records = [json.loads(line) for line in r.stdout.splitlines()]
                    self.assertEqual(len(records), 1, r.stdout)
                    self.assertEqual(records[0]["error_msg"], text)
                    self.assertTrue(records[0]["done"])
                if pending:
                    self.assertEqual(self.state_file().read_bytes(), before,
                                     "the pending session was changed")
                else:
                    self.assertFalse(self.state_file().exists(), "a state file was written")
                self.assertFalse(self.store.exists() and any(self.store.iterdir()))
        # The pending session is still there to continue once the drive is back.
        st = json.loads(self.run_cli("status", "--json").stdout)
        self.assertEqual((st["has_pending"], st["folder"]), (True, str(usb)))

    def test_relative_folder_after_double_dash_is_recorded_absolute(self):
        self.restart_server("--delay-ms", "1500")
        work = self.dir / "work"
        notas = work / "-notas"
        subprocess.run([ARGS.gentree, "--files", "2100", "--folders", "2", "--bytes", "2000",
                        str(notas)], check=True, capture_output=True)
        proc = subprocess.Popen([ARGS.uploader, "upload", "--", "-notas"], env=self.env(),
                                cwd=str(work), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        # The state exists between the first accepted batch and the end.
        recorded = None
        deadline = time.monotonic() + 120
        while recorded is None and proc.poll() is None and time.monotonic() < deadline:
            try:
                recorded = json.loads(self.state_file().read_text())["folder"]
            except (OSError, ValueError):
                time.sleep(0.02)
        out, err = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(recorded, str(notas))
        names = [n for _, n, _ in self.stored_entries()]
        self.assertEqual(sorted(names), sorted(p.name for p in notas.rglob("*.xml")))
        # One summary line, numbers grouped as the page groups them.
        summary = out.strip().splitlines()
        self.assertEqual(len(summary), 1, out)
        self.assertRegex(summary[0], r"^Enviados: 2\.100 \| Erros: 0 \| Ignorados: 0 \| "
                                     r"Lotes: 2 \| Tempo: \S+s$")

    def test_hidden_prompt_restores_echo_when_interrupted(self):
        self.gen(3, folders=0, ignored=False)
        master, slave = os.openpty()
        try:
            proc = subprocess.Popen([ARGS.uploader, "upload", str(self.docs)],
                                    env=self.env(VORTANEXA_PASSWORD=None),
                                    stdin=slave, stdout=slave, stderr=slave)
            seen = b""
            deadline = time.monotonic() + 30
            while b"Senha: " not in seen and time.monotonic() < deadline:
                if select.select([master], [], [], 0.1)[0]:
                    seen += os.read(master, 1024)
            self.assertIn(b"Senha: ", seen)

            def echo():
                return bool(termios.tcgetattr(slave)[3] & termios.ECHO)

            while echo() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertFalse(echo(), "the password would be echoed")
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(timeout=30), -signal.SIGINT)
            self.assertTrue(echo(), "Ctrl-C left the terminal without echo")
        finally:
            os.close(master)
            os.close(slave)

    def test_clear_and_status_text(self):
        state_dir = self.appdata / "Vortanexa"
        state_dir.mkdir(parents=True)
        (state_dir / "upload-state.json").write_text('{"folder": "C:\\\\XML", "batches_sent": 2}')
        r = self.run_cli("status")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "Envio pendente\nPasta: C:\\XML\nLotes enviados: 2\n"
                                   "XMLs validos: 0\nServidor: %s (origem: VORTANEXA_SERVER_URL)\n"
                         % self.server.url)
        self.assertEqual(self.run_cli("clear").returncode, 0)
        self.assertFalse((state_dir / "upload-state.json").exists())
        self.assertIn("Nenhum envio pendente", self.run_cli("status").stdout)

    def test_a_state_path_that_is_not_a_file(self):
        """A FIFO, a folder or a link to an endless device in the state
        file's place counts as no session, at once, and says why; `clear`
        tells a removal that failed."""
        self.gen(3, folders=0, ignored=False)
        path = self.state_file()
        path.parent.mkdir(parents=True)

        def fifo():
            os.mkfifo(path)

        def folder():
            (path / "dentro").mkdir(parents=True)

        def device():
            os.symlink("/dev/zero", path)

        ignored = "vortanexa-uploader: o envio pendente em %s foi ignorado: " % path
        for name, make, why in [("FIFO", fifo, "nao e um arquivo comum"),
                                ("folder", folder, "e uma pasta, nao um arquivo"),
                                ("device", device, "nao e um arquivo comum")]:
            with self.subTest(name):
                # Not rmtree on a FIFO: its open would wait for a writer.
                if path.is_dir() and not path.is_symlink():
                    shutil.rmtree(path)
                elif path.is_symlink() or path.exists():
                    path.unlink()
                make()

                def run(*args):
                    # Bounded: a load that waits at the FIFO would wait for ever.
                    return subprocess.run([ARGS.uploader, *args], env=self.env(), input="",
                                          capture_output=True, text=True, timeout=60)
                r = run("status")
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, "Nenhum envio pendente.\nServidor: %s (origem: "
                                  "VORTANEXA_SERVER_URL)\n" % self.server.url,
                                  ignored + why + "\n"))
                r = run("status", "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertFalse(json.loads(r.stdout)["has_pending"])
                self.assertEqual(r.stderr, ignored + why + "\n")
                # Without a pending session, there is no folder to continue.
                r = run("upload", "--resume")
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertTrue(r.stderr.startswith(ignored + why + "\n"), r.stderr)
                self.assertIn("informe a pasta", r.stderr)
                r = run("clear")
                if name == "folder":
                    self.assertEqual(r.returncode, 6, r.stderr)
                    self.assertEqual(r.stderr, "vortanexa-uploader: erro ao descartar o envio "
                                               "pendente %s: %s\n" % (path, os.strerror(errno.EISDIR)))
                    self.assertTrue((path / "dentro").is_dir())
                else:
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assertFalse(path.is_symlink() or path.exists())

    def test_exit_statuses_and_messages(self):
        self.gen(3, folders=0, ignored=False)
        cases = [
            # (args, env overrides, stdin, exit status, text on stderr)
            (["upload", str(self.docs)], {"VORTANEXA_PASSWORD": "errada"}, None, 2,
             "email ou senha incorretos"),
            (["upload", "--password-stdin", str(self.docs)], {"VORTANEXA_PASSWORD": None},
             PASSWORD + "\n", 0, ""),
            (["upload", "--password-stdin", str(self.docs)], {"VORTANEXA_PASSWORD": None},
             "errada\n", 2, "email ou senha incorretos"),
            (["upload"], {}, None, 64, "informe a pasta"),
            (["upload", "--bogus", str(self.docs)], {}, None, 64, "opcao desconhecida"),
            (["enviar"], {}, None, 64, "comando desconhecido"),
            # Named without the value given with it.
            (["--password=" + PASSWORD], {}, None, 64, "comando desconhecido: --password\n"),
            (["upload", str(self.docs)], {"VORTANEXA_PASSWORD": None}, "", 64, "VORTANEXA_PASSWORD"),
            (["upload", str(self.docs)], {"VORTANEXA_SERVER_URL": "http://127.0.0.1:1"}, None, 2,
             "erro de conexao: "),
            # Empty credentials never reach the server (unreachable here).
            (["upload", str(self.docs)], {"VORTANEXA_EMAIL": " \t ",
                                          "VORTANEXA_SERVER_URL": "http://127.0.0.1:1"}, None, 2,
             "Email e senha sao obrigatorios"),
            (["upload", "--password-stdin", str(self.docs)],
             {"VORTANEXA_PASSWORD": None, "VORTANEXA_SERVER_URL": "http://127.0.0.1:1"}, "\n", 2,
             "Email e senha sao obrigatorios"),
            # The e-mail is trimmed as the page trims it.
            (["upload", str(self.docs)], {"VORTANEXA_EMAIL": "  %s\u00a0" % EMAIL}, None, 0, ""),
            (["upload", "--", "--json"], {}, None, 4, "pasta nao encontrada: "),
            (["upload", str(self.docs), "--"], {}, None, 0, ""),
            (["upload", "--", str(self.docs), "-x"], {}, None, 64, "informe uma unica pasta"),
            (["upload", "--resume"], {}, None, 64, "informe a pasta"),
            (["status", "--bogus"], {}, None, 64, "argumento desconhecido"),
            (["upload", str(self.docs), "--server"], {}, None, 64,
             "--server precisa do endereco do servidor"),
            (["status", "--server"], {}, None, 64, "--server precisa do endereco do servidor"),
            (["upload", "--report", "r.txt", str(self.docs)], {}, None, 64,
             "o relatorio deve terminar em .csv ou .jsonl: r.txt"),
            (["upload", str(self.docs), "--report"], {}, None, 64, "--report precisa"),
            # Checked before signing in (the server is unreachable here).
            (["upload", "--report=%s" % (self.dir / "falta" / "r.csv"), str(self.docs)],
             {"VORTANEXA_SERVER_URL": "http://127.0.0.1:1"}, None, 5,
             "erro ao criar o relatorio %s: " % (self.dir / "falta" / "r.csv")),
            # A folder at the report's name would lose the rows at the end.
            (["upload", "--report", str(self.dir / "pasta.csv"), str(self.docs)],
             {"VORTANEXA_SERVER_URL": "http://127.0.0.1:1"}, None, 5,
             "erro ao criar o relatorio %s: e uma pasta" % (self.dir / "pasta.csv")),
        ]
        (self.dir / "pasta.csv").mkdir()
        for args, over, stdin, code, text in cases:
            with self.subTest(args=args, over=over):
                r = self.run_cli(*args, env=self.env(**over), stdin=stdin if stdin is not None else "")
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn(PASSWORD, r.stdout + r.stderr)
        self.assertEqual(self.run_cli("--version").stdout.strip(), "vortanexa-uploader 1.0.0")
        for args in [["--help"], ["upload", "--help"], ["upload", str(self.docs), "-h"],
                     ["status", "--help"], ["clear", "--help"]]:
            with self.subTest(args=args):
                r = self.run_cli(*args, env=self.env(VORTANEXA_SERVER_URL="http://127.0.0.1:1"))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertIn("upload [--resume] [--json] [--summary] [--report ARQUIVO] "
                              "[--password-stdin] [--] PASTA", r.stdout)
                for status in ["0 ", "1 ", "2 ", "3 ", "4 ", "5 ", "64 "]:
                    self.assertIn("\n  " + status, r.stdout)
                self.assertIn("\n  --server URL ", r.stdout)

    def config_file(self):
        return self.appdata / "Vortanexa" / "config.json"

    def test_each_server_source_wins_in_its_turn(self):
        """--server, then VORTANEXA_SERVER_URL, then config.json, then the
        build's default: each upload lands at the server its source names,
        and `status` says which source that was."""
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
                (False, False, "config", str(self.config_file())),
            ]
            for given, variable, lands, origin in cases:
                with self.subTest(lands=lands):
                    args = ["--server", line.url] if given else []
                    env = self.env() if variable else self.env(VORTANEXA_SERVER_URL=None)
                    counts = {k: len(stored_entries(self, v)) for k, v in stores.items()}
                    r = self.run_cli("upload", *args, str(self.docs), env=env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    after = {k: len(stored_entries(self, v)) for k, v in stores.items()}
                    self.assertEqual({k: after[k] - counts[k] for k in stores},
                                     {k: 3 if k == lands else 0 for k in stores})
                    st = self.run_cli("status", *args, env=env)
                    url = {"line": line.url, "env": self.server.url, "config": config.url}[lands]
                    self.assertEqual(st.stdout.splitlines()[-1],
                                     "Servidor: %s (origem: %s)" % (url, origin))
            # No source at all: the build's default.
            self.config_file().unlink()
            st = self.run_cli("status", env=self.env(VORTANEXA_SERVER_URL=None))
            self.assertRegex(st.stdout.splitlines()[-1],
                             r"^Servidor: \S+ \(origem: padrao desta versao\)$")
            # --json keeps exactly its keys.
            st = self.run_cli("status", "--json", "--server", line.url)
            self.assertEqual(list(json.loads(st.stdout)),
                             ["has_pending", "folder", "batches_sent", "batches_total", "total_xml"])
        finally:
            line.stop()
            config.stop()

    def test_plain_http_elsewhere_is_refused_before_anything_is_sent(self):
        """A proxy on loopback stands where the network would be: every
        request of the uploader goes through it, so it sees whatever would
        have left the machine. A refused address sends it nothing."""
        self.gen(3, folders=0, ignored=False)
        with ProxyRecorder() as proxy:
            via = {"http_proxy": proxy.url, "HTTP_PROXY": proxy.url}
            refused = [
                (["--server", "http://10.255.255.1:8080/"], {},
                 "--server: o endereco http://10.255.255.1:8080 nao e seguro: use https://"),
                ([], {"VORTANEXA_SERVER_URL": "http://example.invalid"},
                 "VORTANEXA_SERVER_URL: o endereco http://example.invalid nao e seguro: "
                 "use https://"),
                (["--server=HTTP://Servidor.Escritorio"], {},
                 "--server: o endereco http://servidor.escritorio nao e seguro: use https://"),
            ]
            for args, over, message in refused:
                with self.subTest(args=args, over=over):
                    r = self.run_cli("upload", *args, str(self.docs), env=self.env(**via, **over))
                    self.assertEqual(r.returncode, 64, r.stderr)
                    self.assertEqual(r.stderr, "vortanexa-uploader: %s\n" % message)
                    self.assertEqual(proxy.requests(), [])
                    st = self.run_cli("status", *args, env=self.env(**via, **over))
                    self.assertEqual(st.stdout.splitlines()[-1], "Servidor recusado: " + message)

            # A config.json naming such an address is passed over, with a note.
            self.config_file().parent.mkdir(parents=True, exist_ok=True)
            self.config_file().write_text('{"server": "http://10.255.255.1"}')
            st = self.run_cli("status", env=self.env(VORTANEXA_SERVER_URL=None))
            self.assertEqual(st.stderr, "vortanexa-uploader: configuracao ignorada: %s: o endereco "
                             "http://10.255.255.1 nao e seguro: use https://\n" % self.config_file())
            self.assertIn("(origem: padrao desta versao)", st.stdout)

            # The control: an address that passes does go out through the proxy.
            r = self.run_cli("upload", "--server", "http://localhost:1", str(self.docs),
                             env=self.env(**via))
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(proxy.requests(), ["POST http://localhost:1/auth/login HTTP/1.1"])

    def test_second_copy_is_refused_while_a_run_holds_the_state(self):
        self.gen(3, folders=0, ignored=False)
        lock_path = self.appdata / "Vortanexa" / "upload-state.json.lock"
        lock_path.parent.mkdir(parents=True)
        with open(lock_path, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = self.run_cli("upload", "--json", str(self.docs))
        self.assertEqual(r.returncode, 3, "its own status, not that of failed batches")
        final = json.loads(r.stdout.splitlines()[-1])
        self.assertTrue(final["done"])
        self.assertIn("em andamento", final["error_msg"])
        self.assertFalse(self.store.exists() and any(self.store.iterdir()))
        self.assertFalse((self.appdata / "Vortanexa" / "upload-state.json").exists())


    def add_hand_made_files(self):
        """Files a real folder holds besides sendable documents."""
        m = self.docs / "manuais"
        m.mkdir(parents=True)
        (m / "nfse-nacional.xml").write_text(
            '<?xml version="1.0"?><NFSe xmlns="http://www.sped.fazenda.gov.br/nfse" versao="1.00">'
            '<infNFSe Id="NFS35503082312345678000195000000000000124010000000011"><nNFSe>1</nNFSe>')
        (m / "mdfe.xml").write_text('<mdfeProc versao="3.00"><MDFe><infMDFe versao="3.00" '
                                    'Id="MDFe%s"><ide><mod>58</mod>' % KEY)
        (m / "prefixo.xml").write_text('<nfe:NFe xmlns:nfe="http://www.portalfiscal.inf.br/nfe">'
                                       '<nfe:infNFe Id="NFe%s">' % KEY)
        (m / "vazio.xml").write_bytes(b"")
        os.symlink("nao-existe.xml", m / "quebrado.xml")

    def run_watching(self, args, on_record):
        """Runs the uploader with --json among `args`, calling on_record with
        each progress record as it arrives; returns (exit status, records)."""
        proc = subprocess.Popen([ARGS.uploader, *args], env=self.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        records = []
        for line in proc.stdout:
            records.append(json.loads(line))
            on_record(records[-1])
        err = proc.stderr.read()
        proc.wait(timeout=300)
        proc.stdout.close()
        proc.stderr.close()
        return proc.returncode, records, err

    def test_csv_report_has_one_row_per_file_with_its_outcome(self):
        # 4,100 documents and the generator's messages and other XML; a copy
        # of one document under a name a spreadsheet would take for a
        # formula; fiscal files the marker table does not keep; an empty and
        # a broken entry.
        self.gen(4100, folders=3)
        self.add_hand_made_files()
        docs_in_walk = [p for p in walk(str(self.docs)) if os.path.basename(p).startswith("NFe")]
        copy = self.docs / "=soma(1;2).xml"
        shutil.copyfile(docs_in_walk[0], copy)
        sent_before = os.path.basename(docs_in_walk[5])
        entries = walk(str(self.docs))
        sizes = {p: os.path.getsize(p) for p in entries if not os.path.islink(p)}
        keys = {p: head_key(p) for p in entries if not os.path.islink(p)}
        queued = [p for p in entries if (os.path.basename(p).startswith("NFe") or p == str(copy))
                  and os.path.basename(p) != sent_before]
        self.assertEqual(len(queued), 4100)
        # The last file of batch 3 vanishes while batch 1 is at the server
        # (batch 2's archive is built by then, batch 3's not yet): that file
        # fails alone, and batch 3 goes without it.
        victim = queued[-1]
        self.restart_server("--delay-ms", "3000")
        # A continued session of this server that already sent one of them.
        self.seed_state(self.docs, [sent_before])
        report = self.dir / "relatorio.csv"
        deleted = []

        def on_record(rec):
            if not deleted and rec.get("scan_done") and rec.get("batches_sent", 0) >= 1:
                os.unlink(victim)
                deleted.append(victim)

        code, records, err = self.run_watching(
            ["upload", "--resume", "--json", "--report", str(report), str(self.docs)], on_record)
        self.assertEqual(code, 1, err)
        self.assertTrue(deleted, "the run ended before batch 3 could be spoiled")
        self.assertEqual(list(self.dir.glob("relatorio.csv.*")), [])

        rows = read_report_csv(report)
        self.assertEqual(list(rows[0].keys()),
                         ["linha", "caminho", "tamanho", "resultado", "lote", "arquivo_lote",
                          "erro", "tipo", "chave", "observacao"])
        self.assertEqual([r["linha"] for r in rows], [str(i) for i in range(1, len(rows) + 1)])

        def cell(path):
            rel = os.path.relpath(path, self.docs)
            return "'" + rel if rel[0] in "=+-@" else rel

        want = {}
        for p in entries:
            name = os.path.basename(p)
            kind = {"ret": "mensagem retConsSitNFe", "lot": "mensagem enviNFe",
                    "con": ""}.get(name[:3], "NF-e")
            if p in queued:
                i = queued.index(p)
                n = i // 2000 + 1
                row = (("falhou", "", "") if p == victim
                       else ("enviado", str(n), "batch-0badcafe-%d.zip" % n))
            elif name == sent_before:
                row = ("ja-enviado", "", "")
            elif name.startswith("ret-") or name.startswith("lote-"):
                row = ("mensagem", "", "")
            else:
                row = ("outro", "", "")
            manual = {"nfse-nacional.xml": ("outro", "NFS-e nacional"), "mdfe.xml": ("outro", "MDF-e"),
                      "prefixo.xml": ("outro", "NF-e com prefixo"), "vazio.xml": ("vazio", ""),
                      "quebrado.xml": ("ilegivel", "")}
            if "manuais" in p:
                row, kind = (manual[name][0], "", ""), manual[name][1]
            key = keys.get(p, "")
            want[cell(p)] = (str(sizes[p]) if p in sizes else "", *row, kind,
                             '="%s"' % key if key else "")
        got = {r["caminho"]: (r["tamanho"], r["resultado"], r["lote"], r["arquivo_lote"], r["tipo"],
                              r["chave"]) for r in rows}
        self.assertEqual(len(rows), len(entries))
        self.assertEqual(got, want)
        for r in rows:
            if r["resultado"] == "falhou":
                self.assertTrue(r["erro"].startswith("erro ao abrir %s: " % os.path.basename(victim)),
                                r["erro"])
            else:
                self.assertEqual(r["erro"], "")
        # A key's later rows point at its first one.
        first = {}
        for r in rows:
            note = ""
            if r["chave"]:
                if r["chave"] in first:
                    note = "mesma chave da linha %s" % first[r["chave"]]
                else:
                    first[r["chave"]] = r["linha"]
            self.assertEqual(r["observacao"], note, r)
        pair = [r for r in rows if r["chave"] == '="%s"' % keys[str(copy)]]
        self.assertEqual(sum(1 for r in pair if r["observacao"]), len(pair) - 1)
        self.assertGreaterEqual(len(pair), 2)

        # The breakdown comes as one record after the final progress record.
        progress, summary = records[:-1], records[-1]
        self.assertTrue(progress[-1]["done"])
        self.assertEqual(sum(1 for r in progress if r["done"]), 1)
        messages = sum(1 for p in entries if os.path.basename(p)[:4] in ("ret-", "lote"))
        others = sum(1 for p in entries if os.path.basename(p).startswith("config-"))
        self.assertEqual(summary, {
            "ignored": {"messages": messages, "other": others + 3, "empty": 1, "unreadable": 1},
            "other_fiscal": [{"kind": "NF-e com prefixo", "count": 1},
                             {"kind": "NFS-e nacional", "count": 1},
                             {"kind": "MDF-e", "count": 1}],
            "report": str(report)})
        self.assertEqual(progress[-1]["ignored_found"], messages + others + 5)

    def test_jsonl_report_text_summary_and_json_records(self):
        self.gen(3, folders=0, ignored=False)
        self.add_hand_made_files()
        report = self.dir / "r.jsonl"
        r = self.run_cli("upload", "--report", str(report), str(self.docs))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertRegex(lines[0], r"^Enviados: 3 \| Erros: 0 \| Ignorados: 5 \| Lotes: 1 \| ")
        self.assertEqual(lines[1:], [
            "Ignorados por motivo: mensagens 0, outros XML 3, vazios 1, ilegiveis 1",
            "documentos fiscais nao enviados (tipo nao aceito): NF-e com prefixo 1, "
            "NFS-e nacional 1, MDF-e 1",
            "Relatorio: %s (8 linhas)" % report])
        rows = [json.loads(line) for line in report.read_text().splitlines()]
        self.assertEqual(len(rows), 8)
        by_path = {row["caminho"]: row for row in rows}
        self.assertEqual(by_path["manuais/mdfe.xml"]["chave"], KEY)
        self.assertEqual(by_path["manuais/prefixo.xml"]["observacao"],
                         "mesma chave da linha %d" % by_path["manuais/mdfe.xml"]["linha"])
        self.assertIsNone(by_path["manuais/quebrado.xml"]["tamanho"])
        sent = [row for row in rows if row["resultado"] == "enviado"]
        self.assertEqual(len(sent), 3)
        for row in sent:
            self.assertEqual((row["lote"], row["tipo"], row["chave"]),
                             (1, "NF-e", row["caminho"][3:47]))

        # --json alone: the records as before, the final one last.
        plain = self.run_cli("upload", "--json", str(self.docs))
        self.assertTrue(json.loads(plain.stdout.splitlines()[-1])["done"])
        # --summary: one record more, after the final one, without a report.
        summary = self.run_cli("upload", "--json", "--summary", str(self.docs))
        records = [json.loads(line) for line in summary.stdout.splitlines()]
        self.assertTrue(records[-2]["done"])
        self.assertEqual(records[-1]["ignored"],
                         {"messages": 0, "other": 3, "empty": 1, "unreadable": 1})
        self.assertNotIn("report", records[-1])

    def test_killed_run_leaves_no_report_under_its_name(self):
        self.gen(2100, folders=2, ignored=False)
        self.restart_server("--delay-ms", "5000")
        report = self.dir / "r.csv"
        report.write_text("relatorio anterior")
        proc = subprocess.Popen([ARGS.uploader, "upload", "--json", "--report", str(report),
                                 str(self.docs)], env=self.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        # Killed while batch 1 is at the server, its rows written or waiting.
        while True:
            rec = json.loads(proc.stdout.readline())
            if rec["scan_done"] and rec["batches_sent"] >= 1:
                break
        proc.kill()
        proc.wait(timeout=30)
        proc.stdout.close()
        self.assertEqual(report.read_text(), "relatorio anterior")
        partial = list(self.dir.glob("r.csv.*.tmp"))
        self.assertEqual(len(partial), 1, "the killed run's rows stay under a name of their own")


if __name__ == "__main__":
    test_main()

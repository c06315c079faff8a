#!/usr/bin/env python3
"""End-to-end tests of `vortanexa-uploader` against `vortanexa-devserver`.

Each case starts a fresh development server on loopback, runs the real
executable as a user would, and checks what the server stored."""

import argparse
import fcntl
import hashlib
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zipfile

ARGS = None
EMAIL = "ana@exemplo.com.br"
PASSWORD = "s3nh@ secreta"


class Server:
    def __init__(self, store, *extra):
        self.proc = subprocess.Popen(
            [ARGS.devserver, "--account", f"{EMAIL}:{PASSWORD}", "--store", store, "--quiet", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().strip()
        assert self.url.startswith("http://127.0.0.1:"), self.url

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class CliTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vx-e2e-"))
        self.store = self.dir / "store"
        self.appdata = self.dir / "appdata"
        self.docs = self.dir / "docs"
        self.server = Server(str(self.store))

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self, **over):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VORTANEXA_")}
        env.update(APPDATA=str(self.appdata), VORTANEXA_SERVER_URL=self.server.url,
                   VORTANEXA_EMAIL=EMAIL, VORTANEXA_PASSWORD=PASSWORD)
        env.update(over)
        return {k: v for k, v in env.items() if v is not None}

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
        self.server = Server(str(self.store), *extra)

    def gen(self, files, folders=5, ignored=True):
        cmd = [ARGS.gentree, "--files", str(files), "--folders", str(folders), "--bytes", "5000"]
        if ignored:
            cmd.append("--mixed")
        subprocess.run([*cmd, str(self.docs)], check=True, capture_output=True)

    def stored_entries(self):
        """Every entry of every stored archive: list of (archive, name, bytes)."""
        out = []
        for arc in sorted(self.store.iterdir()):
            with zipfile.ZipFile(arc) as z:
                self.assertIsNone(z.testzip(), arc)
                for info in z.infolist():
                    out.append((arc.name, info.filename, z.read(info)))
        return out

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

        kept = self.kept_files()
        entries = self.stored_entries()
        names = [n for _, n, _ in entries]
        self.assertEqual(len(names), len(set(names)), "a file arrived twice")
        self.assertEqual(set(names), set(kept), "missing or extra files at the server")
        for _, name, data in entries:
            self.assertEqual(hashlib.sha256(data).digest(), hashlib.sha256(kept[name]).digest(), name)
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
                                   "XMLs validos: 0\n")
        self.assertEqual(self.run_cli("clear").returncode, 0)
        self.assertFalse((state_dir / "upload-state.json").exists())
        self.assertIn("Nenhum envio pendente", self.run_cli("status").stdout)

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
        ]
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
                self.assertIn("upload [--resume] [--json] [--password-stdin] [--] PASTA", r.stdout)
                for status in ["0 ", "1 ", "2 ", "3 ", "4 ", "64 "]:
                    self.assertIn("\n  " + status, r.stdout)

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


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--uploader", required=True)
    p.add_argument("--devserver", required=True)
    p.add_argument("--gentree", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)

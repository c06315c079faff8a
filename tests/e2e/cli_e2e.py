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
import shutil
import signal
import subprocess
import sys
import tempfile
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

    def run_cli(self, *args, env=None, stdin=None):
        return subprocess.run([ARGS.uploader, *args], env=env or self.env(), input=stdin,
                              capture_output=True, text=True, timeout=300)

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
        state_dir = self.appdata / "Vortanexa"
        state_dir.mkdir(parents=True)
        state = {"session_id": "0badcafe-1111-4222-8333-444455556666", "folder": str(self.docs),
                 "server": self.server.url, "started_at": "2025-01-02T03:04:05.1234567-03:00",
                 "total_xml": 2500, "total_ignored": 0, "batches_sent": 1, "batches_total": 0,
                 "sent_files": {n: True for n in first}, "errors": None}
        (state_dir / "upload-state.json").write_text(json.dumps(state))
        st = json.loads(self.run_cli("status", "--json").stdout)
        self.assertEqual(st, {"has_pending": True, "folder": str(self.docs), "batches_sent": 1,
                              "batches_total": 0, "total_xml": 2500})

        r = self.run_cli("upload", "--resume", "--json", str(self.docs))
        self.assertEqual(r.returncode, 0, r.stderr)
        final = json.loads(r.stdout.splitlines()[-1])
        self.assertEqual((final["files_sent"], final["batches_sent"]), (2500, 1))
        entries = self.stored_entries()
        self.assertEqual({n for _, n, _ in entries}, set(kept) - set(first))
        self.assertEqual({a for a, _, _ in entries}, {"000001-batch-0badcafe-1.zip"})
        self.assertFalse((state_dir / "upload-state.json").exists())

    def test_clear_and_status_text(self):
        state_dir = self.appdata / "Vortanexa"
        state_dir.mkdir(parents=True)
        (state_dir / "upload-state.json").write_text('{"folder": "C:\\\\XML", "batches_sent": 2}')
        r = self.run_cli("status")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Pasta: C:\\XML", r.stdout)
        self.assertIn("Progresso: 2 / 0 lotes", r.stdout)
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
        ]
        for args, over, stdin, code, text in cases:
            with self.subTest(args=args, over=over):
                r = self.run_cli(*args, env=self.env(**over), stdin=stdin if stdin is not None else "")
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn(PASSWORD, r.stdout + r.stderr)
        self.assertEqual(self.run_cli("--version").stdout.strip(), "vortanexa-uploader 1.0.0")
        self.assertIn("upload [--resume] [--json] [--password-stdin] PASTA", self.run_cli("--help").stdout)

    def test_second_copy_is_refused_while_a_run_holds_the_state(self):
        self.gen(3, folders=0, ignored=False)
        lock_path = self.appdata / "Vortanexa" / "upload-state.json.lock"
        lock_path.parent.mkdir(parents=True)
        with open(lock_path, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = self.run_cli("upload", "--json", str(self.docs))
        self.assertEqual(r.returncode, 1)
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

#!/usr/bin/env python3
"""End-to-end tests that what `vortanexa-uploader` calls sent is what the
development server holds, whole and byte for byte: files that share a base
name, a file that grows while the run reads it, a file thousands of folders
deep, a folder that cannot be listed and a file that cannot be read.

Each case starts a fresh development server on loopback and runs the real
executable. The cases that need a user without root's rights run the
uploader as "nobody" when this test runs as root."""

import json
import os
import pathlib
import pwd
import subprocess
import tempfile
import threading
import unittest

from e2e_support import Server, stored_entries, test_main, uploader_env

ARGS = None


def doc(ident, tail=""):
    return ('<?xml version="1.0"?><nfeProc versao="4.00"><NFe><infNFe Id="NFe%s" versao="4.00">'
            '<ide><mod>55</mod></ide></infNFe></NFe></nfeProc>%s' % (ident, tail)).encode()


def remove_tree(top):
    """Removes `top` however deep it is (shutil.rmtree and os.walk recurse
    once per level), making each folder readable on the way."""
    stack = [os.open(top, os.O_RDONLY | os.O_DIRECTORY)]
    names = [None]
    while stack:
        fd = stack[-1]
        child = None
        for entry in os.scandir(fd):
            if entry.is_dir(follow_symlinks=False):
                child = entry.name
                break
            os.unlink(entry.name, dir_fd=fd)
        if child is not None:
            os.chmod(child, 0o755, dir_fd=fd)
            stack.append(os.open(child, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd))
            names.append(child)
            continue
        os.close(stack.pop())
        name = names.pop()
        if stack:
            os.rmdir(name, dir_fd=stack[-1])
    os.rmdir(top)


def final_record(stdout):
    """The last progress record of `upload --json` (a summary may follow)."""
    return [r for r in map(json.loads, stdout.splitlines()) if "done" in r][-1]


def nobody():
    """The uid and gid of "nobody", or None when there is none."""
    try:
        pw = pwd.getpwnam("nobody")
    except KeyError:
        return None
    return pw.pw_uid, pw.pw_gid


class TruthTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vx-truth-"))
        self.store = self.dir / "store"
        self.appdata = self.dir / "appdata"
        self.docs = self.dir / "docs"
        self.docs.mkdir()
        self.server = Server(ARGS.devserver, self.store)

    def tearDown(self):
        self.server.stop()
        remove_tree(self.dir)

    def run_cli(self, *args, unprivileged=False):
        preexec = None
        if unprivileged and os.geteuid() == 0:
            ids = nobody()
            if ids is None:
                self.skipTest("runs as root and the system has no user nobody to run as")
            # Everything the uploader as nobody reads or writes.
            for p in [self.dir, self.docs, *self.docs.rglob("*")]:
                if p.is_dir() and os.stat(p).st_mode & 0o777 not in (0, 0o111, 0o444):
                    os.chmod(p, 0o755)
            self.appdata.mkdir(exist_ok=True)
            os.chmod(self.appdata, 0o777)
            os.chmod(self.dir, 0o777)

            def preexec():
                os.setgid(ids[1])
                os.setgroups([])
                os.setuid(ids[0])
        return subprocess.run([ARGS.uploader, *args], env=uploader_env(self.appdata,
                                                                        self.server.url),
                              capture_output=True, text=True, timeout=300, preexec_fn=preexec)

    def stored(self):
        """(archive, name, bytes) of every stored entry."""
        return stored_entries(self, self.store)

    def report_rows(self, path):
        return [json.loads(line) for line in path.read_text().splitlines()]

    def put(self, rel, data):
        p = self.docs / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        return p

    def test_shared_base_names_each_content_once(self):
        # Two documents of one name and other bytes, two of one name and the
        # same bytes, and 30 of names of their own.
        self.put("a/dup.xml", doc("1" * 44))
        self.put("c/dup.xml", doc("2" * 44))
        self.put("b/same.xml", doc("3" * 44))
        self.put("d/same.xml", doc("3" * 44))
        for i in range(30):
            self.put("e/n%02d.xml" % i, doc("%044d" % i))
        report = self.dir / "r.jsonl"
        r = self.run_cli("upload", "--json", "--report", str(report), str(self.docs))
        self.assertEqual(r.returncode, 0, r.stderr)
        final = final_record(r.stdout)
        self.assertEqual((final["files_sent"], final["errors"]), (34, 0))
        stored = self.stored()
        by_name = {}
        for arc, name, data in stored:
            by_name.setdefault(name, []).append((arc, data))
        self.assertEqual(sorted(d for _, d in by_name["dup.xml"]),
                         sorted([doc("1" * 44), doc("2" * 44)]))
        self.assertNotEqual(by_name["dup.xml"][0][0], by_name["dup.xml"][1][0],
                            "one archive holds two entries of one name")
        self.assertEqual([d for _, d in by_name["same.xml"]], [doc("3" * 44)])
        self.assertEqual(len(stored), 33)
        for arc in {a for a, _, _ in stored}:
            names = [n for a, n, _ in stored if a == arc]
            self.assertEqual(len(names), len(set(names)), arc)
        rows = {row["caminho"]: row for row in self.report_rows(report)}
        self.assertEqual(rows["c/dup.xml"]["resultado"], "enviado")
        self.assertEqual(rows["c/dup.xml"]["observacao"],
                         "mesmo nome de a/dup.xml, conteudo diferente")
        self.assertEqual(rows["d/same.xml"]["resultado"], "duplicado")
        self.assertTrue(rows["d/same.xml"]["observacao"].startswith("mesmo conteudo de b/same.xml"),
                        rows["d/same.xml"])

    def test_file_growing_while_the_run_reads_it_arrives_whole(self):
        # The ERP is still writing 000/grow.xml, the first file of a batch
        # of 2,000, when the run starts, a piece every 2 ms; it stops once
        # the run has begun to upload. The scan reads its head first, the
        # archive reads it after the scan of 1,999 more.
        grow = self.put("000/grow.xml", doc("9" * 44, "<!--"))
        for i in range(1999):
            self.put("z/n%04d.xml" % i, doc("%044d" % i))
        self.server.stop()
        self.server = Server(ARGS.devserver, self.store, "--delay-ms", "1500")
        stop = threading.Event()

        def writer():
            with open(grow, "ab", buffering=0) as f:
                while not stop.wait(0.002):
                    f.write(b"x" * 512)
                f.write(b"-->")

        t = threading.Thread(target=writer)
        t.start()
        proc = subprocess.Popen([ARGS.uploader, "upload", "--json", str(self.docs)],
                                env=uploader_env(self.appdata, self.server.url),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        records = []
        for line in proc.stdout:
            records.append(json.loads(line))
            if records[-1]["batches_sent"] >= 1 and not stop.is_set():
                stop.set()
        stop.set()
        t.join()
        err = proc.stderr.read()
        proc.wait(timeout=300)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual((records[-1]["files_sent"], records[-1]["errors"]), (2000, 0))
        got = [data for _, name, data in self.stored() if name == "grow.xml"]
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0], grow.read_bytes(), "the server holds a cut copy")
        self.assertTrue(got[0].endswith(b"-->"))

    def test_file_five_thousand_folders_deep(self):
        # Made with descriptors: the whole path is far beyond PATH_MAX.
        fd = os.open(self.docs, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for level in range(5000):
                if level == 4500:
                    # After its sub-folder in walk order: found once the walk
                    # comes back up from 500 levels further down.
                    out = os.open("mid.xml", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                    os.write(out, doc("5" * 44))
                    os.close(out)
                os.mkdir("d", dir_fd=fd)
                child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = child
            out = os.open("deep.xml", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(out, doc("7" * 44))
            os.close(out)
        finally:
            os.close(fd)
        self.put("top.xml", doc("6" * 44))
        report = self.dir / "r.jsonl"
        r = self.run_cli("upload", "--json", "--report", str(report), str(self.docs))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({n: d for _, n, d in self.stored()},
                         {"deep.xml": doc("7" * 44), "mid.xml": doc("5" * 44),
                          "top.xml": doc("6" * 44)})
        rows = self.report_rows(report)
        self.assertEqual(sorted(row["resultado"] for row in rows), ["enviado"] * 3)

    def test_unlistable_folder_and_unreadable_file_never_end_clean(self):
        self.put("a.xml", doc("1" * 44))
        self.put("fechada/b.xml", doc("2" * 44))
        locked = self.put("c.xml", doc("3" * 44))
        os.chmod(self.docs / "fechada", 0)
        os.chmod(locked, 0)
        report = self.dir / "r.jsonl"
        self.appdata.mkdir()
        os.chmod(self.dir, 0o755)
        r = self.run_cli("upload", "--json", "--report", str(report), str(self.docs),
                         unprivileged=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("2 arquivo(s) com falha", r.stderr)
        self.assertEqual([n for _, n, _ in self.stored()], ["a.xml"])
        state = self.appdata / "Vortanexa" / "upload-state.json"
        self.assertTrue(state.exists(), "the session was not kept")
        rows = {row["caminho"]: row for row in self.report_rows(report)}
        self.assertEqual(rows["fechada"]["resultado"], "falhou")
        self.assertTrue(rows["fechada"]["erro"].startswith("erro ao ler a pasta "),
                        rows["fechada"])
        self.assertEqual(rows["c.xml"]["resultado"], "falhou")
        self.assertTrue(rows["c.xml"]["erro"].startswith("erro ao abrir c.xml: "), rows["c.xml"])

        # Once readable, a resumed run sends exactly what was missing.
        os.chmod(self.docs / "fechada", 0o755)
        os.chmod(locked, 0o644)
        r = self.run_cli("upload", "--resume", "--json", unprivileged=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(n for _, n, _ in self.stored()), ["a.xml", "b.xml", "c.xml"])
        self.assertFalse(state.exists())

    def test_one_unreadable_file_does_not_hold_back_its_batch(self):
        # 2,000 documents in one batch, one of them unreadable: the other
        # 1,999 are sent at once; a resumed run sends the one once readable.
        gen = [ARGS.gentree, "--files", "2000", "--folders", "2", "--bytes", "2000",
               str(self.docs)]
        subprocess.run(gen, check=True, capture_output=True)
        notes = sorted(self.docs.rglob("NFe*.xml"))
        self.assertEqual(len(notes), 2000)
        poison = notes[700]
        os.chmod(poison, 0)
        self.appdata.mkdir()
        r = self.run_cli("upload", "--json", str(self.docs), unprivileged=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        final = final_record(r.stdout)
        self.assertEqual((final["files_sent"], final["errors"]), (1999, 0))
        self.assertEqual(len(self.stored()), 1999)
        self.assertNotIn(poison.name, {n for _, n, _ in self.stored()})

        r = self.run_cli("upload", "--resume", "--json", unprivileged=True)
        self.assertEqual(r.returncode, 1, "still unreadable: " + r.stderr)
        self.assertEqual(len(self.stored()), 1999, "a resumed run sent a file again")
        os.chmod(poison, 0o644)
        r = self.run_cli("upload", "--resume", "--json", unprivileged=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        stored = self.stored()
        self.assertEqual(len(stored), 2000)
        self.assertEqual({n: d for _, n, d in stored},
                         {p.name: p.read_bytes() for p in notes})


if __name__ == "__main__":
    test_main()

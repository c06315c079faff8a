#!/usr/bin/env python3
"""The user's password stays a secret of `vortanexa-uploader`, end to end.

- It is never written anywhere: after runs that sign in, are killed and are
  continued, no file under the state folder, the home and temporary folders
  given to the program, the documents or the server's store holds it.
- It is never an argument: the command line takes it only from the
  environment, standard input or a prompt, and the running upload's
  /proc/<pid>/cmdline does not hold it (nor its environment, when it came
  on standard input).
- It is never in the program's output or error texts, whatever the server
  does: a wrong password, no server, a missing folder, and a hostile server
  that echoes the request (the password with it) in its answers, its
  redirects and its broken token answers.
- The state file the program leaves is 0600 and its folder is writable by
  the owner only, even under umask 0.

The password is random per run, so finding it cannot be a coincidence."""

import http.server
import os
import pathlib
import secrets
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from e2e_support import EMAIL, Server, test_main, uploader_env

ARGS = None
# Lower case, so that it can also stand as a host name in a redirect.
PASSWORD = "pw-" + secrets.token_hex(12)
TYPED = "errada-" + secrets.token_hex(12)  # a mistyped password is a secret too
ACCOUNT = (EMAIL, PASSWORD)  # the development server's one account


class EchoServer:
    """Answers every request with what `answer(body)` gives: (status, headers, body).
    The request body is the login's JSON, password included. `bodies` keeps
    every request body received, so a case can tell that the password did
    reach the server."""

    def __init__(self, answer):
        self.bodies = []
        bodies = self.bodies

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                bodies.append(body)  # list.append is atomic
                status, headers, out = answer(body)
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            do_GET = do_POST

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def files_holding(root, needles):
    """Every file under `root` whose bytes hold one of `needles`."""
    hits = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            p = pathlib.Path(dirpath, name)
            if p.is_symlink() or not p.is_file():
                continue
            data = p.read_bytes()
            if any(n in data for n in needles):
                hits.append(str(p))
    return hits


class SecretsTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vx-secrets-"))
        self.appdata = self.dir / "appdata"
        self.home = self.dir / "home"
        self.tmp = self.dir / "tmp"
        self.docs = self.dir / "docs"
        self.store = self.dir / "store"
        for d in (self.appdata, self.home, self.tmp):
            d.mkdir()
        self.state = self.appdata / "Vortanexa" / "upload-state.json"

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self, url, **over):
        """The uploader's environment (uploader_env) with this run's password
        and the home and temporary folders the test searches afterwards."""
        return uploader_env(self.appdata, url, **{
            "VORTANEXA_PASSWORD": PASSWORD, "HOME": str(self.home), "TMPDIR": str(self.tmp),
            **over})

    def start(self, args, env, stdin_text=None):
        proc = subprocess.Popen([ARGS.uploader, *args], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: os.umask(0))
        if stdin_text is not None:
            proc.stdin.write(stdin_text.encode())
        proc.stdin.close()
        proc.stdin = None  # closed: communicate() has nothing to send
        return proc

    def run_cli(self, args, env, stdin_text=""):
        r = subprocess.run([ARGS.uploader, *args], env=env, input=stdin_text.encode(),
                           capture_output=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    def gen(self, files):
        subprocess.run([ARGS.gentree, "--files", str(files), "--folders", "3", "--bytes", "3000",
                        str(self.docs)], check=True, capture_output=True)

    def assert_secret_free(self, what, data):
        for secret in (PASSWORD, TYPED):
            self.assertNotIn(secret.encode(), data, f"{what} holds a password")

    def test_not_on_disk_nor_in_arguments_and_the_state_file_is_private(self):
        self.gen(5000)  # three batches
        server = Server(ARGS.devserver, self.store, "--delay-ms", "400", account=ACCOUNT)
        try:
            # From the environment; killed once the first batch is recorded.
            proc = self.start(["upload", "--json", str(self.docs)], self.env(server.url))
            cmdline = pathlib.Path(f"/proc/{proc.pid}/cmdline").read_bytes()
            self.assertNotEqual(cmdline, b"")
            self.assert_secret_free("the command line", cmdline)
            deadline = time.monotonic() + 60
            while not self.state.exists() and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(self.state.exists(), "no state file while the run was going")
            proc.kill()
            out, err = proc.communicate(timeout=30)
            self.assert_secret_free("the output", out + err)

            # The file the killed run left, made under umask 0.
            self.assertEqual(stat.S_IMODE(self.state.stat().st_mode), 0o600)
            for folder in (self.state.parent, self.appdata):
                mode = stat.S_IMODE(folder.stat().st_mode)
                self.assertEqual(mode & 0o022, 0, f"{folder} is writable by others: {oct(mode)}")
            lock = self.state.with_name(self.state.name + ".lock")
            if lock.exists():
                self.assertEqual(stat.S_IMODE(lock.stat().st_mode) & 0o077, 0, "lock file mode")

            # Continued with the password on standard input: not in the
            # environment either.
            proc = self.start(["upload", "--resume", "--password-stdin", "--json", str(self.docs)],
                              self.env(server.url, VORTANEXA_PASSWORD=None), PASSWORD + "\n")
            # Both are fixed at exec, which Popen has waited for.
            for name in ("cmdline", "environ"):
                try:
                    data = pathlib.Path(f"/proc/{proc.pid}/{name}").read_bytes()
                except PermissionError:
                    # Not dumpable (core dumps off): only root reads its
                    # environment, which keeps the secret all the more.
                    self.assertEqual(name, "environ")
                    continue
                self.assertNotEqual(data, b"", name)
                self.assert_secret_free(f"/proc/<pid>/{name}", data)
            out, err = proc.communicate(timeout=120)
            self.assertEqual(proc.returncode, 0, err)
            self.assert_secret_free("the output", out + err)
        finally:
            server.stop()
        self.assertTrue(any(self.store.iterdir()), "nothing reached the server")
        needles = [PASSWORD.encode(), PASSWORD.encode("utf-16-le")]
        for root in (self.appdata, self.home, self.tmp, self.docs, self.store):
            self.assertEqual(files_holding(root, needles), [], f"password on disk under {root}")

    def crash(self, argv, env, cwd, ready):
        """Starts argv in `cwd` with the core size limit raised as far as it
        goes, waits until `ready(pid)`, kills it with SIGQUIT (a signal
        whose default action dumps core) and returns (killed by it, the
        kernel wrote a core, files left in cwd)."""
        def raise_core_limit():
            import resource
            _, hard = resource.getrlimit(resource.RLIMIT_CORE)
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=raise_core_limit)
        try:
            deadline = time.monotonic() + 60
            while not ready(proc.pid) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(ready(proc.pid), "%s never got ready" % argv[0])
            os.kill(proc.pid, signal.SIGQUIT)
            _, status = os.waitpid(proc.pid, 0)
            proc.returncode = -signal.SIGQUIT
        finally:
            proc.stdin.close()
            if proc.returncode is None:
                proc.kill()
                proc.wait()
        return (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGQUIT,
                os.WCOREDUMP(status), sorted(os.listdir(cwd)))

    def test_a_crash_leaves_no_core_dump(self):
        """The program turns core dumps off as it starts: killed by a
        core-dumping signal while it waits for the password on standard
        input (the e-mail already read), it leaves no core, where a program
        that does not turn them off leaves one."""
        self.gen(3)
        cwd = self.dir / "cwd"

        def waiting_for_password(pid):
            # Its own limit is 0 once it has started; it then reads stdin.
            try:
                limits = pathlib.Path(f"/proc/{pid}/limits").read_text()
                wchan = pathlib.Path(f"/proc/{pid}/wchan").read_text()
            except OSError:
                return False
            core = [l for l in limits.splitlines() if l.startswith("Max core file size")]
            return core and core[0].split()[4:6] == ["0", "0"] and wchan != "0"

        env = self.env("http://127.0.0.1:1", VORTANEXA_PASSWORD=None)
        cwd.mkdir()
        killed, core, left = self.crash([ARGS.uploader, "upload", "--password-stdin",
                                         str(self.docs)], env, cwd, waiting_for_password)
        self.assertTrue(killed)
        self.assertFalse(core, "the kernel wrote a core of the uploader")
        self.assertEqual(left, [])

        # The control: the same crash of a program that leaves core dumps on.
        control = self.dir / "control"
        control.mkdir()
        killed, core, left = self.crash(["sleep", "60"], env, control, lambda pid: True)
        self.assertTrue(killed)
        if not core:
            pattern = pathlib.Path("/proc/sys/kernel/core_pattern").read_text().strip()
            self.skipTest("this system writes no core even for a program that leaves them on "
                          "(core_pattern %r): the uploader's case above proves little" % pattern)

    def test_not_in_output_or_error_texts(self):
        """Each case also asserts its exit status, so a program that crashes
        or stops early (and so prints nothing) fails; the hostile servers must
        have received the password before their answers can echo it."""
        self.gen(3)
        server = Server(ARGS.devserver, self.store, account=ACCOUNT)
        # A hostile server: echoes the login request (password included), with
        # the exit status. The request's JSON decodes as a token answer without
        # tokens (a sign-in with empty ones; only the first JSON value is read),
        # and the server then takes the batch too: those runs end well.
        echo_cases = [
            ("200, the request as the token answer", lambda b: (200, [], b), 0),
            ("200, a broken token answer after the request", lambda b: (200, [], b + b"}"), 0),
            ("200, a broken token answer before the request", lambda b: (200, [], b"x" + b), 2),
            ("400 with the request", lambda b: (400, [], b), 2),
            ("500 with the request", lambda b: (500, [], b), 2),
            ("401 with the request", lambda b: (401, [], b), 2),
            ("redirect to nowhere, carrying the password",
             lambda b: (307, [("Location", "http://127.0.0.1:1/" + PASSWORD)], b), 2),
            ("redirect to an unsupported scheme, carrying the password",
             lambda b: (307, [("Location", "gopher://h/" + PASSWORD)], b), 2),
            ("redirect to a host named by the password",
             lambda b: (307, [("Location", "http://%s.localhost:1/" % PASSWORD)], b), 2),
            ("redirect to a malformed address, carrying the password",
             lambda b: (307, [("Location", "http://[" + PASSWORD)], b), 2),
            ("the password as a header",
             lambda b: (500, [("X-Echo", PASSWORD), ("Retry-After", PASSWORD)], b), 2),
        ]
        try:
            # (name, arguments, server, environment changes, standard input,
            # exit status: 0 a clean run, 2 failed login, 64 usage or an
            # address refused before sign-in)
            cases = [
                ("wrong password", ["upload", str(self.docs)], server.url,
                 {"VORTANEXA_PASSWORD": TYPED}, "", 2),
                ("wrong password on standard input", ["upload", "--password-stdin", str(self.docs)],
                 server.url, {"VORTANEXA_PASSWORD": None}, TYPED + "\n", 2),
                ("no server", ["upload", str(self.docs)], "http://127.0.0.1:1", {}, "", 2),
                ("unusable server address", ["upload", str(self.docs)], "http://[::1", {}, "", 64),
                ("plain http to another host", ["upload", str(self.docs)], "http://10.255.255.1:1",
                 {}, "", 64),
                # Signed in, then the run names the missing folder.
                ("missing folder", ["upload", str(self.dir / "nao-existe")], server.url, {}, "", 4),
                ("password given as an option", ["upload", "--password=" + TYPED, str(self.docs)],
                 server.url, {}, "", 64),
            ]
            for name, args, url, over, stdin_text, status in cases:
                with self.subTest(name):
                    code, out = self.run_cli(args, self.env(url, **over), stdin_text)
                    self.assert_secret_free("the output", out)
                    self.assertEqual(code, status, out.decode(errors="replace"))
            for name, answer, status in echo_cases:
                with self.subTest(name):
                    echo = EchoServer(answer)
                    try:
                        code, out = self.run_cli(["upload", str(self.docs)], self.env(echo.url))
                    finally:
                        echo.stop()
                    self.assert_secret_free("the output", out)
                    self.assertEqual(code, status, out.decode(errors="replace"))
                    self.assertTrue(any(PASSWORD.encode() in b for b in echo.bodies),
                                    "the server never got the login carrying the password")
        finally:
            server.stop()


if __name__ == "__main__":
    test_main()

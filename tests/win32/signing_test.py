#!/usr/bin/env python3
"""Authenticode signing of the Windows release files, as the build does it
(packaging/windows/installer.cmake with the build's own arguments), with a
throwaway code-signing certificate made here by openssl and a time-stamp
authority of this test's own on 127.0.0.1 (openssl ts answering RFC 3161
queries), so nothing leaves the machine:

- signed and time-stamped, `osslsigncode verify` accepts both programs and
  the setup program, each signed by the throwaway certificate and
  time-stamped by the test's authority; installed under wine, the
  uninstaller that the setup program carried is signed as well;
- a changed byte breaks a signature (the check above is not blind);
- the PKCS#12 password, given in a file, appears in no output;
- a wrong password fails the run and leaves no setup program, not even
  an earlier run's;
- without a certificate nothing is signed and the run says so.

Usage: signing_test.py --cmake CMAKE --script installer.cmake --work DIR
           --prefix WINEPREFIX [--installer-arg=-DNAME=VALUE...] -- WINE-COMMAND...
Run it under xvfb-run: the setup program opens windows even when silent.
"""
import argparse
import http.server
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

A = None  # the parsed arguments
PROGRAMS = ["vortanexa-uploader.exe", "vortanexa-uploader.com"]
PASSWORD = "senha de teste 8f3c"  # spaces and all: one line of the password file
SIGNER = "Vortanexa assinatura de teste"
TSA = "Vortanexa carimbo de tempo de teste"
NO_PROXY_ENV = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                "ALL_PROXY")


def run(cmd, check=True, timeout=300, env=None):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    if check and r.returncode != 0:
        raise AssertionError("%s exited %d:\n%s%s" % (" ".join(cmd), r.returncode, r.stdout,
                                                       r.stderr))
    return r


def make_certificate(work, name, usage):
    key, cert = os.path.join(work, name + ".key"), os.path.join(work, name + ".pem")
    subject = SIGNER if usage == "codeSigning" else TSA
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
         "-out", cert, "-days", "2", "-subj", "/CN=" + subject,
         "-addext", "keyUsage=critical,digitalSignature",
         "-addext", "extendedKeyUsage=critical," + usage])
    return key, cert


class TimeStampAuthority:
    """An RFC 3161 server on 127.0.0.1: each query answered by `openssl ts -reply`."""

    def __init__(self, work):
        self.work = work
        self.key, self.cert = make_certificate(work, "tsa", "timeStamping")
        self.config = os.path.join(work, "tsa.cnf")
        with open(self.config, "w") as f:
            f.write("[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
                    "serial = %s\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                    "digests = sha256, sha384, sha512\n"
                    "ess_cert_id_alg = sha256\n" % os.path.join(work, "tsa.serial"))
        with open(os.path.join(work, "tsa.serial"), "w") as f:
            f.write("01\n")
        self.queries = 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                qfile = os.path.join(authority.work, "query.tsq")
                rfile = os.path.join(authority.work, "reply.tsr")
                with open(qfile, "wb") as f:
                    f.write(query)
                r = subprocess.run(["openssl", "ts", "-reply", "-config", authority.config,
                                    "-queryfile", qfile, "-signer", authority.cert,
                                    "-inkey", authority.key, "-out", rfile],
                                   capture_output=True, timeout=60)
                if r.returncode != 0:
                    self.send_error(500)
                    return
                with open(rfile, "rb") as f:
                    body = f.read()
                authority.queries += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def build(name, sign=None, stale=False):
    """Runs installer.cmake into WORK/NAME; (result, stage folder, setup program).
    With `stale`, a setup program of an earlier run is there first."""
    out = os.path.join(A.work, name)
    shutil.rmtree(out, ignore_errors=True)
    stage, setup = os.path.join(out, "stage"), os.path.join(out, "setup.exe")
    if stale:
        os.makedirs(out)
        with open(setup, "wb") as f:
            f.write(b"MZ an earlier run's setup program")
    cmd = [A.cmake] + A.installer_arg + ["-DSTAGE=" + stage, "-DOUTFILE=" + setup]
    for key, value in (sign or {}).items():
        cmd.append("-D%s=%s" % (key, value))
    env = {k: v for k, v in os.environ.items() if k not in NO_PROXY_ENV}
    return run(cmd + ["-P", A.script], check=False, env=env), stage, setup


def verify(path, check=True):
    return run(["osslsigncode", "verify", "-CAfile", CERT, "-TSA-CAfile", AUTHORITY.cert,
                "-in", path], check=check)


CERT = None
AUTHORITY = None
SIGNED = None  # (result, stage, setup) of the signed, time-stamped run


def setUpModule():
    global CERT, AUTHORITY, SIGNED
    for tool in ("osslsigncode", "openssl"):
        if not shutil.which(tool):
            raise unittest.SkipTest("%s not installed; signing is not checked" % tool)
    shutil.rmtree(A.work, ignore_errors=True)
    os.makedirs(A.work)
    key, CERT = make_certificate(A.work, "signer", "codeSigning")
    password = os.path.join(A.work, "password.txt")
    with open(password, "w") as f:
        f.write(PASSWORD + "\n")
    pkcs12 = os.path.join(A.work, "signer.p12")
    run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", CERT, "-out", pkcs12,
         "-passout", "file:" + password])
    AUTHORITY = TimeStampAuthority(A.work)
    SIGNED = build("signed", {"SIGN_PKCS12": pkcs12, "SIGN_PASSWORD_FILE": password,
                              "SIGN_TIMESTAMP": AUTHORITY.url})
    print(SIGNED[0].stdout + SIGNED[0].stderr, end="")


def tearDownModule():
    if AUTHORITY:
        AUTHORITY.close()


class Signed(unittest.TestCase):
    def setUp(self):
        result, self.stage, self.setup = SIGNED
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def check_signed(self, path):
        out = verify(path).stdout
        print("== osslsigncode verify %s\n%s" % (os.path.basename(path), out), end="")
        self.assertIn("Signature verification: ok", out)
        self.assertRegex(out, r"Subject: /CN=%s\n" % SIGNER)
        self.assertIn("Message digest algorithm  : SHA256", out)
        # 2.5: "The signature is timestamped: DATE"; 2.9: "Timestamp time: DATE".
        self.assertRegex(out, r"(The signature is timestamped|Timestamp time): \w")
        self.assertIn("Timestamp Server Signature verification: ok", out)

    def test_programs_and_setup_are_signed_and_time_stamped(self):
        for path in [os.path.join(self.stage, p) for p in PROGRAMS] + [self.setup]:
            with self.subTest(path=os.path.basename(path)):
                self.check_signed(path)
        # Both programs, the uninstaller and the setup program: one query each.
        self.assertEqual(AUTHORITY.queries, 4)

    def test_uninstaller_inside_the_setup_is_signed(self):
        instdir = os.path.join(A.work, "installed")
        shutil.rmtree(instdir, ignore_errors=True)
        winpath = run(["winepath", "-w", instdir],
                      env=dict(os.environ, WINEPREFIX=A.prefix)).stdout.strip()
        # /D= must come last and unquoted, as NSIS wants it.
        run(A.wine + [self.setup, "/S", "/D=" + winpath], timeout=120)
        uninstaller = os.path.join(instdir, "uninstall.exe")
        try:
            self.assertTrue(os.path.isfile(uninstaller), os.listdir(instdir))
            self.check_signed(uninstaller)
        finally:
            if os.path.isfile(uninstaller):
                run(A.wine + [uninstaller, "/S"], check=False, timeout=120)
                # The uninstaller copies itself away and goes on from there.
                deadline = time.monotonic() + 60
                while os.path.exists(uninstaller) and time.monotonic() < deadline:
                    time.sleep(0.2)

    def test_a_changed_byte_breaks_the_signature(self):
        changed = os.path.join(A.work, "changed.exe")
        shutil.copyfile(os.path.join(self.stage, PROGRAMS[0]), changed)
        with open(changed, "r+b") as f:
            f.seek(0x1000)  # inside the code, which the signature covers
            byte = f.read(1)
            f.seek(0x1000)
            f.write(bytes([byte[0] ^ 0xFF]))
        self.assertNotEqual(verify(changed, check=False).returncode, 0)

    def test_the_password_appears_in_no_output(self):
        result = SIGNED[0]
        self.assertNotIn(PASSWORD, result.stdout + result.stderr)


class Refused(unittest.TestCase):
    def test_a_wrong_password_fails_and_leaves_no_setup(self):
        wrong = os.path.join(A.work, "wrong-password.txt")
        with open(wrong, "w") as f:
            f.write("outra senha\n")
        result, stage, setup = build("wrong-password", {
            "SIGN_PKCS12": os.path.join(A.work, "signer.p12"), "SIGN_PASSWORD_FILE": wrong},
            stale=True)
        output = result.stdout + result.stderr
        self.assertNotEqual(result.returncode, 0, output)
        self.assertIn("could not sign", output)
        self.assertNotIn("outra senha", output)
        self.assertFalse(os.path.exists(setup))
        # The program it could not sign is left as stripped, unsigned.
        self.assertNotEqual(verify(os.path.join(stage, PROGRAMS[0]), check=False).returncode, 0)

    def test_without_a_certificate_nothing_is_signed_and_it_says_so(self):
        result, stage, setup = build("unsigned")
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertIn("are not signed", output)
        for path in [os.path.join(stage, p) for p in PROGRAMS] + [setup]:
            with self.subTest(path=os.path.basename(path)):
                out = verify(path, check=False)
                self.assertNotEqual(out.returncode, 0)
                self.assertNotIn("Signature verification: ok", out.stdout)


def main():
    global A
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--installer-arg", action="append", default=[])
    ap.add_argument("wine", nargs="+")
    A = ap.parse_args()
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""TLS in front of the loopback test servers where the test program has no
TLS server of its own (the Windows build: no OpenSSL there).

Listens for control connections on 127.0.0.1. Each line asked gets one line
back:

  CERT <sans>        -> OK <id> <length>, then <length> bytes of PEM: a new
                        self-signed certificate (and CA) with the subject
                        alternative names <sans> ("IP:127.0.0.1,DNS:localhost")
  TLS <id> <port>    -> OK <tls-port>: a TLS listener presenting certificate
                        <id>; each connection's plain text goes to
                        127.0.0.1:<port>. It closes with the control
                        connection that opened it.

  tls_relay.py [-- COMMAND...]

Alone, prints the control port and serves until killed. With a command,
runs it with VX_TLS_RELAY=127.0.0.1:<port> in its environment and exits
with its status.
"""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

WORK = tempfile.mkdtemp(prefix="vx-tls-relay-")
CERTS = {}  # id -> (cert path, key path)
CERTS_LOCK = threading.Lock()


def make_cert(sans):
    with CERTS_LOCK:
        ident = "c%d" % (len(CERTS) + 1)
        key = os.path.join(WORK, ident + ".key")
        cert = os.path.join(WORK, ident + ".pem")
        CERTS[ident] = (cert, key)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=vortanexa test",
         "-addext", "subjectAltName=" + sans, "-addext", "basicConstraints=critical,CA:TRUE"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert, "rb") as f:
        return ident, f.read()


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay_one(raw, context, port):
    try:
        tls = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):  # e.g. the client refused the certificate
        raw.close()
        return
    try:
        plain = socket.create_connection(("127.0.0.1", port))
    except OSError:
        tls.close()
        return
    back = threading.Thread(target=pump, args=(plain, tls), daemon=True)
    back.start()
    pump(tls, plain)
    back.join()
    tls.close()
    plain.close()


def listen_tls(ident, port):
    cert, key = CERTS[ident]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept():
        while True:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=relay_one, args=(raw, context, port), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener


def control(conn):
    listeners = []
    f = conn.makefile("rb")
    try:
        for line in f:
            words = line.decode().split()
            try:
                if words[:1] == ["CERT"] and len(words) == 2:
                    ident, pem = make_cert(words[1])
                    conn.sendall(b"OK %s %d\n" % (ident.encode(), len(pem)) + pem)
                elif words[:1] == ["TLS"] and len(words) == 3:
                    listener = listen_tls(words[1], int(words[2]))
                    listeners.append(listener)
                    conn.sendall(b"OK %d\n" % listener.getsockname()[1])
                else:
                    conn.sendall(b"ERR unknown request\n")
            except (KeyError, ValueError, OSError, subprocess.CalledProcessError) as e:
                conn.sendall(("ERR %s\n" % e).encode())
    except OSError:
        pass
    for listener in listeners:
        try:
            listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        listener.close()
    conn.close()


def serve(server):
    while True:
        conn, _ = server.accept()
        threading.Thread(target=control, args=(conn,), daemon=True).start()


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    address = "127.0.0.1:%d" % server.getsockname()[1]
    threading.Thread(target=serve, args=(server,), daemon=True).start()
    args = sys.argv[1:]
    if args[:1] == ["--"]:
        args = args[1:]
    if not args:
        print(address, flush=True)
        threading.Event().wait()
        return 0
    env = dict(os.environ, VX_TLS_RELAY=address)
    try:
        return subprocess.call(args, env=env)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The test CA: made at test time with the openssl command, never committed.

ensure_ca(ca_dir) makes ca.pem/ca.key once; server_cert(ca_dir, host) issues (once) a certificate for
the host name, "localhost" and 127.0.0.1, signed by that CA. Parallel tests share the folder under a
file lock, and every file appears by rename, so a reader never sees half of one.

Command line: test_ca.py CA_DIR [HOST...] prints "<cert> <key>" for each host.
"""

import contextlib
import fcntl
import os
import subprocess
import sys
import tempfile


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@contextlib.contextmanager
def _locked(ca_dir):
    os.makedirs(ca_dir, exist_ok=True)
    with open(os.path.join(ca_dir, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def _new_key(path):
    _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", path)


def _ensure_ca_locked(ca_dir):
    cert = os.path.join(ca_dir, "ca.pem")
    key = os.path.join(ca_dir, "ca.key")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    # A new CA invalidates every certificate the old one issued.
    for name in os.listdir(ca_dir):
        if name.startswith("host-"):
            os.remove(os.path.join(ca_dir, name))
    with tempfile.TemporaryDirectory(dir=ca_dir) as tmp:
        tkey, tcert = os.path.join(tmp, "ca.key"), os.path.join(tmp, "ca.pem")
        _new_key(tkey)
        _run("req", "-x509", "-new", "-key", tkey, "-out", tcert, "-days", "3650", "-sha256",
             "-subj", "/CN=Pelmora Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        os.rename(tkey, key)
        os.rename(tcert, cert)
    return cert, key


def ensure_ca(ca_dir):
    with _locked(ca_dir):
        return _ensure_ca_locked(ca_dir)


def server_cert(ca_dir, host):
    with _locked(ca_dir):
        ca_cert, ca_key = _ensure_ca_locked(ca_dir)
        cert = os.path.join(ca_dir, "host-" + host + ".pem")
        key = os.path.join(ca_dir, "host-" + host + ".key")
        if os.path.exists(cert) and os.path.exists(key):
            return cert, key
        with tempfile.TemporaryDirectory(dir=ca_dir) as tmp:
            tkey, tcsr, tcert = (os.path.join(tmp, n) for n in ("h.key", "h.csr", "h.pem"))
            ext = os.path.join(tmp, "ext.cnf")
            with open(ext, "w") as f:
                f.write("basicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=serverAuth\n"
                        f"subjectAltName=DNS:{host},DNS:localhost,IP:127.0.0.1\n")
            _new_key(tkey)
            _run("req", "-new", "-key", tkey, "-out", tcsr, "-subj", "/CN=" + host)
            _run("x509", "-req", "-in", tcsr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                 "-out", tcert, "-days", "825", "-sha256", "-extfile", ext)
            os.rename(tkey, key)
            os.rename(tcert, cert)
        return cert, key


def main():
    if len(sys.argv) < 2:
        print("usage: test_ca.py CA_DIR [HOST...]", file=sys.stderr)
        return 2
    ca_dir = sys.argv[1]
    ensure_ca(ca_dir)
    for host in sys.argv[2:]:
        print(*server_cert(ca_dir, host))
    return 0


if __name__ == "__main__":
    sys.exit(main())

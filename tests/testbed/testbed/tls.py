"""A TLS peer without XMPP: openssl s_server on loopback.

    python3 -m testbed tls CERT KEY [--port P] [--chain FILE]

Every connection is served in turn by ``openssl s_server -rev``: after the
hand-shake each line the client sends comes back reversed, so a test sees
that its bytes went through the TLS session both ways. Prints {"pid", "port",
"log"}; stop with `python3 -m testbed stop PID`.
"""
import argparse
import os

from . import TestbedError, free_port, spawn, stop, tmpdir, wait_port


def start(cert, key, port=None, chain=None):
    port = port or free_port()
    d = tmpdir("tls")
    log = os.path.join(d, "s_server.log")
    # Bounded life: a test that dies before stopping it leaves no server behind
    # for long.
    cmd = ["timeout", "600", "openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", cert, "-key", key,
           "-rev", "-naccept", "1000"]
    if chain:
        cmd += ["-cert_chain", chain]
    pid = spawn(cmd, log)
    if not wait_port(port, pid=pid):
        stop(pid)
        with open(log, errors="replace") as f:
            raise TestbedError("openssl s_server did not start: %s" % f.read())
    return {"pid": pid, "port": port, "log": log}


def main(argv):
    ap = argparse.ArgumentParser(prog="testbed tls")
    ap.add_argument("cert")
    ap.add_argument("key")
    ap.add_argument("--port", type=int)
    ap.add_argument("--chain")
    a = ap.parse_args(argv)
    return start(a.cert, a.key, a.port, a.chain)

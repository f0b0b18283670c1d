"""The scripted server of fakeserver.py behind TLS.

    python3 -m testbed tlsfake --listen ADDRESS:PORT:CERT_NAME[:starttls] ... [--certs DIR]

Each listener serves TLS from the first byte with one certificate of the test
set (certs.py: "localhost", "other", "expired", "untrusted", or "scripts", a
leaf of the test CA whose names are ``script_domain(s)`` for every script of
fakeserver.py) and then runs fakeserver's script for the stream's domain on
the decrypted connection. A listener marked "starttls" first opens a plain
stream that requires STARTTLS (with PLAIN offered beside it, as bait) and
shakes hands after <proceed/>. So a client that trusts the test CA can reach
the scripted failures with TLS (as a client that allows plain text only over
an encrypted link must), and a client shown a bad certificate can be checked
for what it sent anyway: every byte read after the handshake (for STARTTLS,
also before it, then "[TLS]") is appended to ``DIR/received-ADDRESS-PORT``,
and every finished or failed handshake gets a line in ``DIR/handshakes``.

Fixed ports (5223, 5222) on different loopback addresses let several
listeners run at once. Returns {"pid", "dir", "ca", "listeners": [{address,
port, cert, starttls, received}], "password"}; stop with
``python3 -m testbed stop PID``.
"""
import argparse
import json
import os
import socket
import ssl
import subprocess
import sys
import threading

from . import TestbedError, certs, fakeserver, require_netns, tmpdir
from .reaper import watched

_PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCRIPTS = ["ok", "stanza-close", "stanza-error", "shutdown-close", "roster-shutdown",
           "roster-cut", "malformed", "see-other-host", "host-unknown", "conflict",
           "system-shutdown", "sasl-temp", "sasl-notauth", "sasl-authzid", "bind-conflict",
           "bind-other", "no-bind"]
SUFFIX = "fake.test"


def script_domain(script):
    return "%s.%s" % (script, SUFFIX)


class _Tee:
    """The TLS socket as fakeserver's connection uses it, recording what it reads."""

    def __init__(self, s, path):
        self.s = s
        self.path = path

    def recv(self, n):
        data = self.s.recv(n)
        with open(self.path, "ab") as f:
            f.write(data)
        return data

    def sendall(self, data):
        self.s.sendall(data)

    def settimeout(self, t):
        self.s.settimeout(t)

    def close_notify(self):
        """Sends TLS close_notify without waiting for the client's."""
        self.s.setblocking(False)
        try:
            self.s.unwrap()
        except (ssl.SSLError, OSError):
            pass

    def close(self):
        self.s.close()


_STARTTLS_FEATURES = ("<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>"
                      "<required/></starttls><mechanisms "
                      "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
                      "</mechanisms></stream:features>")


def _starttls(raw, listener):
    """The plain-text stream up to <proceed/>; what the client sends is kept too."""
    c = fakeserver._Conn(_Tee(raw, listener["received"]))
    domain = fakeserver._open(c)
    c.send(fakeserver._header(domain) + _STARTTLS_FEATURES)
    c.wait(rb"<starttls[^>]*/>|<starttls[^>]*>.*?</starttls>")
    c.send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
    with open(listener["received"], "ab") as f:
        f.write(b"[TLS]")


def _serve_one(ctx, raw, listener, log_dir):
    tag = "%s:%d %s" % (listener["address"], listener["port"], listener["cert"])
    raw.settimeout(20)
    try:
        if listener["starttls"]:
            _starttls(raw, listener)
        s = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError, EOFError) as e:
        _note(log_dir, "%s handshake failed: %s" % (tag, e))
        raw.close()
        return
    _note(log_dir, "%s handshake done" % tag)
    fakeserver._serve(_Tee(s, listener["received"]))


def _note(log_dir, text):
    with open(os.path.join(log_dir, "handshakes"), "a") as f:
        f.write(text + "\n")


def _listen(listener, log_dir):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(listener["certfile"], listener["keyfile"])
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((listener["address"], listener["port"]))
    ls.listen(16)
    while True:
        raw, _ = ls.accept()
        threading.Thread(target=_serve_one, args=(ctx, raw, listener, log_dir),
                         daemon=True).start()


def _run(cfg):
    threads = [threading.Thread(target=_listen, args=(l, cfg["dir"]), daemon=True)
               for l in cfg["listeners"]]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def make_certs(d):
    """The test set plus the "scripts" leaf; returns certs.make's dict with it."""
    cs = certs.make(d)
    san = ",".join("DNS:" + script_domain(s) for s in SCRIPTS)
    certs._leaf(cs["dir"], "scripts", "ca", script_domain("ok"), san)
    cs["scripts"] = os.path.join(cs["dir"], "scripts.crt")
    cs["scripts_key"] = os.path.join(cs["dir"], "scripts.key")
    return cs


def start(listeners, certs_dir=None, owner=None, timeout=10.0):
    """listeners: [(address, port, cert name[, "starttls"])]. Reuses the set in certs_dir
    when it holds one (make_certs), else makes it."""
    require_netns()
    d = tmpdir("tlsfake")
    if certs_dir and os.path.exists(os.path.join(certs_dir, "scripts.crt")):
        cs = {"dir": certs_dir, "ca": os.path.join(certs_dir, "ca.crt")}
    else:
        cs = make_certs(certs_dir or os.path.join(d, "certs"))
    ls = []
    for listener in listeners:
        address, port, name = listener[:3]
        starttls = len(listener) > 3 and listener[3] == "starttls"
        ls.append({"address": address, "port": int(port), "cert": name, "starttls": starttls,
                   "certfile": os.path.join(cs["dir"], name + ".crt"),
                   "keyfile": os.path.join(cs["dir"], name + ".key"),
                   "received": os.path.join(d, "received-%s-%d" % (address, int(port)))})
    cfg = {"dir": d, "listeners": ls}
    log = os.path.join(d, "tlsfake.log")
    env = dict(os.environ, PYTHONPATH=_PKG_PARENT)
    with open(log, "ab") as out:
        proc = subprocess.Popen(watched([sys.executable, "-m", "testbed.tlsfake", "--run",
                                         json.dumps(cfg)], owner),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                                start_new_session=True)
    for l in ls:
        # A probe connection would show as a failed handshake: check the
        # listening sockets instead.
        if not _wait_listening(l["address"], l["port"], proc, timeout):
            from . import stop
            stop(proc.pid)
            raise TestbedError("tlsfake did not start; see %s" % log)
    return {"pid": proc.pid, "dir": d, "ca": cs["ca"], "certs": cs["dir"],
            "password": fakeserver.PASSWORD, "log": log,
            "listeners": [{k: l[k] for k in ("address", "port", "cert", "starttls",
                                              "received")} for l in ls]}


def _wait_listening(address, port, proc, timeout):
    import time

    want = "%08X:%04X" % (int.from_bytes(bytes(map(int, address.split("."))), "little"), port)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        with open("/proc/net/tcp") as f:
            rows = [r.split() for r in f.read().splitlines()[1:]]
        if any(r[1] == want and r[3] == "0A" for r in rows):
            return True
        time.sleep(0.05)
    return False


def received(listener):
    """What the listener has read after its handshakes, as bytes."""
    try:
        with open(listener["received"], "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def handshakes(info):
    try:
        with open(os.path.join(info["dir"], "handshakes")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def main(argv):
    p = argparse.ArgumentParser(prog="testbed tlsfake")
    p.add_argument("--listen", action="append", default=[],
                   help="ADDRESS:PORT:CERT_NAME[:starttls]")
    p.add_argument("--certs")
    p.add_argument("--run")
    p.add_argument("--owner", type=int)
    a = p.parse_args(argv)
    if a.run:
        _run(json.loads(a.run))
        return {}
    if not a.listen:
        raise TestbedError("give at least one --listen ADDRESS:PORT:CERT_NAME")
    return start([l.split(":") for l in a.listen], a.certs, owner=a.owner or os.getppid())


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--run":
        _run(json.loads(sys.argv[2]))
    else:
        main(sys.argv[1:])

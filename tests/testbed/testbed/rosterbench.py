"""A large roster whose every contact is online, for the roster benchmark.

    python3 -m testbed rosterbench [--count N] [--users alice,sam]

Starts Prosody with the given users, gives each a roster of N contacts
(contact0@contacts.localhost ... with subscription "both") and a slixmpp
component for "contacts.localhost" that answers every presence probe with an
available presence from the contact probed, so a login receives N presences.
Returns {"pid", "component_pid", "port", "ca", "count", "users", ...}; stop
both pids.

    python3 -m testbed rosterbench --slixmpp-login JID PASSWORD PORT CA COUNT

logs in with slixmpp, waits for the roster and COUNT available presences and
prints {"roster_ms", "presence_ms", "maxrss_kb"} (from the connect on).
"""
import argparse
import asyncio
import json
import logging
import os
import resource
import subprocess
import sys
import time

from . import TestbedError, prosody, require_netns, tmpdir
from .peer import client
from .reaper import watched

DOMAIN = "contacts.localhost"
SECRET = "contacts-secret"
_PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _component(port):
    """A bare XEP-0114 component: slixmpp's own presence handling would make
    the component, not the client under test, the slow part of the run."""
    import hashlib
    import re
    import socket
    from xml.sax.saxutils import quoteattr

    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("<stream:stream xmlns='jabber:component:accept' "
               "xmlns:stream='http://etherx.jabber.org/streams' to='%s'>" % DOMAIN).encode())
    buf = b""
    while b"id=" not in buf or b">" not in buf[buf.find(b"<stream:stream"):]:
        buf += s.recv(4096)
    sid = re.search(rb"id=['\"]([^'\"]+)['\"]", buf).group(1).decode()
    s.sendall(("<handshake>%s</handshake>"
               % hashlib.sha1((sid + SECRET).encode()).hexdigest()).encode())
    buf = b""
    tag = re.compile(rb"<presence\b[^>]*>")
    attr = re.compile(rb"""(\w+)=(?:'([^']*)'|"([^"]*)")""")
    while True:
        data = s.recv(65536)
        if not data:
            return
        buf += data
        out = []
        end = 0
        for m in tag.finditer(buf):
            end = m.end()
            a = {k.decode(): (v1 or v2).decode() for k, v1, v2 in attr.findall(m.group(0))}
            if a.get("type") != "probe":
                continue
            out.append("<presence from=%s to=%s><status>here</status></presence>"
                       % (quoteattr(a.get("to", "").split("/")[0] + "/bench"),
                          quoteattr(a.get("from", ""))))
        buf = buf[end:] if end else buf[-4096:]
        if out:
            s.sendall("".join(out).encode())


def _slixmpp_login(jid, password, port, ca, count):
    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    c = client(jid, password, ca)
    loop = asyncio.get_event_loop()
    t0 = time.monotonic()
    out = {}
    seen = set()

    def session_start(_):
        def got_roster(*_):
            out["roster_ms"] = (time.monotonic() - t0) * 1000
        c.get_roster(callback=got_roster)
        c.send_presence()

    def available(p):
        seen.add(str(p["from"]))
        if len(seen) >= count and "presence_ms" not in out:
            out["presence_ms"] = (time.monotonic() - t0) * 1000
            c.disconnect()

    c.add_event_handler("session_start", session_start)
    c.add_event_handler("presence_available", available)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", port))
    loop.call_later(120, loop.stop)
    loop.run_forever()
    out["maxrss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(out))


def start(count=5000, users=("alice", "sam"), owner=None):
    require_netns()
    info = prosody.start(users={u: u + "-secret" for u in users},
                         components={DOMAIN: SECRET}, trust=True, owner=owner,
                         timeout=30.0)
    for u in users:
        prosody.write_roster(info["dir"], u, count, contacts=DOMAIN)
    log = os.path.join(tmpdir("rosterbench"), "component.log")
    cmd = ["/usr/bin/python3", "-m", "testbed.rosterbench", "--component",
           str(info["component_port"])]
    env = dict(os.environ, PYTHONPATH=_PKG_PARENT)
    with open(log, "ab") as f:
        proc = subprocess.Popen(watched(cmd, owner), stdin=subprocess.DEVNULL, stdout=f,
                                stderr=f, env=env, start_new_session=True)
    time.sleep(1.0)  # the component's handshake
    if proc.poll() is not None:
        from . import stop
        stop(info["pid"])
        raise TestbedError("component did not start; see %s" % log)
    info.update({"component_pid": proc.pid, "count": count, "component_log": log})
    return info


def main(argv):
    if argv[:1] == ["--component"]:
        _component(int(argv[1]))
        return {}
    if argv[:1] == ["--slixmpp-login"]:
        _slixmpp_login(argv[1], argv[2], int(argv[3]), argv[4], int(argv[5]))
        sys.exit(0)
    p = argparse.ArgumentParser(prog="testbed rosterbench")
    p.add_argument("--count", type=int, default=5000)
    p.add_argument("--users", default="alice,sam")
    p.add_argument("--owner", type=int)
    a = p.parse_args(argv)
    return start(a.count, a.users.split(","), owner=a.owner or os.getppid())


if __name__ == "__main__":
    main(sys.argv[1:])

"""A slixmpp client peer logged in to a test-bed server.

    python3 -m testbed peer --jid bob@localhost --password PW [--port 5222]
        [--ca CA] [--echo] [--flood N] [--resource R] [--lifetime S]

``main`` starts the peer as a process of its own and returns once it is logged
in and has sent its initial presence: {"pid", "jid", "log", "messages"}.
Behaviours:
  --echo      answers every chat message with the same body;
  --flood N   on a chat message whose body is "flood", sends N chat messages
              ("flood 0" ... "flood N-1") back to its sender, then "flood done".
Every received message body is appended to the "messages" file, one per line.
The peer exits after ``lifetime`` seconds (default 120) or on SIGTERM.

Only under Debian's /usr/bin/python3 (slixmpp) and inside the namespace:
slixmpp resolves its domain on each connect, so we hand it the address.
Python tests may instead call ``client(...)`` to get an unstarted
slixmpp.ClientXMPP with the same safeguards (no reconnect loop, the CA set).
"""
import argparse
import asyncio
import logging
import os
import subprocess
import sys
import time

from . import TestbedError, alive, require_netns, tmpdir
from .reaper import watched

_PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def client(jid, password, ca=None):
    import slixmpp

    c = slixmpp.ClientXMPP(jid, password)
    if ca:
        c.ca_certs = ca
    # A failed connection is retried forever otherwise.
    c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))
    return c


def _run(a):
    import slixmpp

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    c = client(a.jid + ("/" + a.resource if a.resource else ""), a.password, a.ca)
    loop = asyncio.get_event_loop()
    msgs = open(a.messages, "a", buffering=1)

    def session_start(_):
        c.send_presence()
        c.get_roster(callback=lambda *_: None)
        mark_ready(a.ready, c.boundjid)

    def message(m):
        if m["type"] not in ("chat", "normal"):
            return
        body = m["body"]
        msgs.write(body.replace("\n", "\\n") + "\n")
        if a.echo:
            c.send_message(mto=m["from"], mbody=body, mtype="chat")
        if a.flood and body == "flood":
            to = m["from"]
            for i in range(a.flood):
                c.send_message(mto=to, mbody="flood %d" % i, mtype="chat")
            c.send_message(mto=to, mbody="flood done", mtype="chat")

    c.add_event_handler("session_start", session_start)
    c.add_event_handler("message", message)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", a.port), use_ssl=a.direct_tls)
    loop.call_later(a.lifetime, loop.stop)
    loop.run_forever()


def start(jid, password, port=5222, ca=None, echo=False, flood=0, resource=None,
          lifetime=120, direct_tls=False, owner=None, timeout=20.0):
    require_netns()
    d = tmpdir("peer")
    ready = os.path.join(d, "ready")
    messages = os.path.join(d, "messages")
    open(messages, "w").close()
    log = os.path.join(d, "peer.log")
    cmd = ["/usr/bin/python3", "-m", "testbed.peer", "--run", "--jid", jid, "--password",
           password, "--port", str(port), "--ready", ready, "--messages", messages,
           "--lifetime", str(lifetime)]
    if ca:
        cmd += ["--ca", ca]
    if echo:
        cmd.append("--echo")
    if flood:
        cmd += ["--flood", str(flood)]
    if resource:
        cmd += ["--resource", resource]
    if direct_tls:
        cmd.append("--direct-tls")
    pid, bound = launch(cmd, ready, log, timeout, owner, "peer %s" % jid)
    return {"pid": pid, "jid": bound, "log": log, "messages": messages}


def mark_ready(ready, jid):
    """Tells launch() the peer is in: its bound JID, in the file ready, whole."""
    with open(ready + ".tmp", "w") as f:
        f.write(str(jid))
    os.rename(ready + ".tmp", ready)


def peer_parser(prog, lifetime):
    """The options every launched peer takes; each adds its own."""
    p = argparse.ArgumentParser(prog=prog)
    p.add_argument("--jid", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--port", type=int, default=5222)
    p.add_argument("--ca")
    p.add_argument("--lifetime", type=float, default=lifetime)
    p.add_argument("--owner", type=int,
                   help="stop once this PID is gone (default: the caller of the CLI)")
    p.add_argument("--run", action="store_true")
    p.add_argument("--ready")
    return p


def launch(cmd, ready, log, timeout, owner, what):
    """Starts a peer process under the reaper and waits until it writes its
    bound JID to the file ready; returns (pid, bound JID)."""
    env = dict(os.environ, PYTHONPATH=_PKG_PARENT)
    with open(log, "ab") as out:
        proc = subprocess.Popen(watched(cmd, owner), stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                                start_new_session=True)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not os.path.exists(ready):
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    if not os.path.exists(ready):
        from . import stop
        stop(proc.pid)
        raise TestbedError("%s did not log in; see %s" % (what, log))
    with open(ready) as f:
        return proc.pid, f.read().strip()


def main(argv):
    p = peer_parser("testbed peer", lifetime=120)
    p.add_argument("--echo", action="store_true")
    p.add_argument("--flood", type=int, default=0)
    p.add_argument("--resource")
    p.add_argument("--direct-tls", action="store_true")
    p.add_argument("--messages")
    a = p.parse_args(argv)
    if a.run:
        _run(a)
        return {}
    return start(a.jid, a.password, port=a.port, ca=a.ca, echo=a.echo, flood=a.flood,
                 resource=a.resource, lifetime=a.lifetime, direct_tls=a.direct_tls,
                 owner=a.owner or os.getppid())


if __name__ == "__main__":
    main(sys.argv[1:])

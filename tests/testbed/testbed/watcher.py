"""A slixmpp peer that records every presence it receives.

    python3 -m testbed watcher --jid bob@localhost --password PW [--port 5222]
        [--ca CA] [--resource R] [--lifetime S]

Logs in (connecting to 127.0.0.1, never resolving), sends its own available
presence and appends each presence stanza it receives to the "presences" file
as one JSON object a line: {"from", "type", "show", "status", "priority"}
("type" is "available" for a presence without one). Returns once logged in:
{"pid", "jid", "log", "presences"}. ``read(info)`` gives the list so far and
``wait(info, pred)`` waits for one.

``subscribe_both(prosody_info, a, b)`` writes a mutual subscription between
the users a and b straight into a Prosody's roster store; do it before either
logs in (Prosody reads the store when a session starts).
"""
import asyncio
import json
import logging
import os
import sys
import time

from . import TestbedError, require_netns, tmpdir
from .peer import client, launch, mark_ready, peer_parser


def _run(a):
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    c = client(a.jid + ("/" + a.resource if a.resource else ""), a.password, a.ca)
    loop = asyncio.get_event_loop()
    out = open(a.presences, "a", buffering=1)

    def presence(p):
        # slixmpp's p["type"] gives the show for an available presence.
        out.write(json.dumps({"from": str(p["from"]), "type": p.xml.get("type", "available"),
                              "show": p["show"],
                              "status": p["status"], "priority": p["priority"]}) + "\n")

    def session_start(_):
        c.send_presence()
        mark_ready(a.ready, c.boundjid)

    c.add_event_handler("session_start", session_start)
    # Every presence, whatever slixmpp's roster makes of it.
    from slixmpp.xmlstream.handler import Callback
    from slixmpp.xmlstream.matcher import MatchXPath
    c.register_handler(Callback("all presence", MatchXPath("{jabber:client}presence"),
                                presence))
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", a.port))
    loop.call_later(a.lifetime, loop.stop)
    loop.run_forever()


def start(jid, password, port=5222, ca=None, resource="watch", lifetime=300, owner=None,
          timeout=20.0):
    require_netns()
    d = tmpdir("watcher")
    ready = os.path.join(d, "ready")
    presences = os.path.join(d, "presences")
    open(presences, "w").close()
    log = os.path.join(d, "watcher.log")
    cmd = ["/usr/bin/python3", "-m", "testbed.watcher", "--run", "--jid", jid, "--password",
           password, "--port", str(port), "--ready", ready, "--presences", presences,
           "--lifetime", str(lifetime), "--resource", resource]
    if ca:
        cmd += ["--ca", ca]
    pid, bound = launch(cmd, ready, log, timeout, owner, "watcher %s" % jid)
    return {"pid": pid, "jid": bound, "log": log, "presences": presences}


def read(info):
    with open(info["presences"]) as f:
        return [json.loads(l) for l in f if l.strip()]


def wait(info, pred, timeout=15.0, since=0):
    """The first recorded presence from index ``since`` on that satisfies pred."""
    deadline = time.monotonic() + timeout
    while True:
        got = read(info)
        for p in got[since:]:
            if pred(p):
                return p
        if time.monotonic() > deadline:
            raise TestbedError("no such presence within %.0f s; got %r" % (timeout, got[-10:]))
        time.sleep(0.05)


def _lua(s):
    return '"%s"' % s.replace("\\", "\\\\").replace('"', '\\"')


def subscribe_both(info, a, b):
    """Prosody only: a and b see each other's presence (subscription "both")."""
    for user, contact in ((a, b), (b, a)):
        d = os.path.join(info["dir"], "data", info["domain"].replace(".", "%2e"), "roster")
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, user + ".dat")
        items = {}
        if os.path.exists(path):
            with open(path) as f:
                items = {l.split("]")[0].strip("\t [\""): l for l in f
                         if l.startswith("\t[\"")}
        jid = "%s@%s" % (contact, info["domain"])
        items[jid] = ('\t[%s] = { ["subscription"] = "both"; ["groups"] = {}; };\n'
                      % _lua(jid))
        with open(path, "w") as f:
            f.write("return {\n\t[false] = { [\"version\"] = 1; };\n")
            f.writelines(items.values())
            f.write("};\n")


def main(argv):
    p = peer_parser("testbed watcher", lifetime=300)
    p.add_argument("--resource", default="watch")
    p.add_argument("--presences")
    a = p.parse_args(argv)
    if a.run:
        _run(a)
        return {}
    return start(a.jid, a.password, a.port, a.ca, a.resource, a.lifetime,
                 owner=a.owner or os.getppid())


if __name__ == "__main__":
    main(sys.argv[1:])

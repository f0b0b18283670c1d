"""A slixmpp peer in group chats, driven by commands in a file.

    python3 -m testbed mucpeer --jid bob@localhost --password PW [--port 5222]
        [--ca CA] [--lifetime S]

Returns once logged in: {"pid", "jid", "log", "commands", "events"}. The test
appends commands to the "commands" file with ``do(info, op, **args)``, one
JSON object a line; the peer runs them in order:
  join room nick            presence to room/nick (no history)
  create room nick          joins, and once the room answers 201 submits the
                            empty form that unlocks it
  say room body             groupchat message
  subject room text         subject change
  nick room nick            presence to room/nick
  leave room nick           unavailable presence
  kick room nick reason     admin role "none"
  ban room jid reason       admin affiliation "outcast"
  destroy room reason       owner destroy
Everything the peer receives from a room (presences with all their status
codes, messages, iq answers to its requests) is appended to "events" as one
JSON object a line; ``wait(info, pred)`` waits for one.
"""
import asyncio
import json
import logging
import os
import sys
import time
import xml.etree.ElementTree as ET

from . import TestbedError, require_netns, tmpdir
from .peer import client, launch, mark_ready, peer_parser

MUC = "http://jabber.org/protocol/muc"
USER = MUC + "#user"
ADMIN = MUC + "#admin"
OWNER = MUC + "#owner"


def _run(a):
    from slixmpp.exceptions import IqError, IqTimeout
    from slixmpp.xmlstream.handler import Callback
    from slixmpp.xmlstream.matcher import MatchXPath

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    c = client(a.jid, a.password, a.ca)
    loop = asyncio.get_event_loop()
    out = open(a.events, "a", buffering=1)
    creating = set()

    def log(**ev):
        out.write(json.dumps(ev) + "\n")

    async def iq(op, room, child):
        q = c.make_iq_set(ito=room)
        q.append(child)
        try:
            await q.send(timeout=10)
            log(kind="iq", op=op, room=room, type="result", condition="")
        except IqError as e:
            log(kind="iq", op=op, room=room, type="error",
                condition=e.iq["error"]["condition"])
        except IqTimeout:
            log(kind="iq", op=op, room=room, type="timeout", condition="")

    def presence(p):
        x = p.xml.find("{%s}x" % USER)
        codes, item, destroy = [], {}, None
        if x is not None:
            codes = [int(s.get("code", "0")) for s in x.findall("{%s}status" % USER)]
            i = x.find("{%s}item" % USER)
            if i is not None:
                item = dict(i.attrib)
            d = x.find("{%s}destroy" % USER)
            if d is not None:
                destroy = d.get("jid", "")
        err = p.xml.find("{jabber:client}error")
        log(kind="presence", **{"from": str(p["from"])}, type=p.xml.get("type", "available"),
            show=p["show"], status=p["status"], codes=codes, item=item, destroy=destroy,
            error=err.get("code", "") if err is not None else "")
        room = p["from"].bare
        if 201 in codes and room in creating:
            creating.discard(room)
            q = ET.Element("{%s}query" % OWNER)
            ET.SubElement(q, "{jabber:x:data}x", {"type": "submit"})
            asyncio.ensure_future(iq("unlock", room, q))

    def message(m):
        x = m.xml.find("{%s}x" % USER)
        invite = None
        if x is not None and x.find("{%s}invite" % USER) is not None:
            invite = x.find("{%s}invite" % USER).get("from", "")
        log(kind="message", **{"from": str(m["from"])}, type=m.xml.get("type", "normal"),
            body=m["body"], subject=m.xml.findtext("{jabber:client}subject"), invite=invite)

    def run(cmd):
        op, room = cmd["op"], cmd.get("room", "")
        if op in ("join", "create", "nick"):
            p = c.make_presence(pto="%s/%s" % (room, cmd["nick"]))
            if op != "nick":
                x = ET.SubElement(p.xml, "{%s}x" % MUC)
                ET.SubElement(x, "{%s}history" % MUC, {"maxchars": "0"})
            if op == "create":
                creating.add(room)
            p.send()
        elif op == "leave":
            c.make_presence(pto="%s/%s" % (room, cmd["nick"]), ptype="unavailable").send()
        elif op == "say":
            c.make_message(mto=room, mbody=cmd["body"], mtype="groupchat").send()
        elif op == "subject":
            c.make_message(mto=room, msubject=cmd["text"], mtype="groupchat").send()
        elif op in ("kick", "ban"):
            q = ET.Element("{%s}query" % ADMIN)
            attrs = ({"nick": cmd["nick"], "role": "none"} if op == "kick"
                     else {"jid": cmd["jid"], "affiliation": "outcast"})
            i = ET.SubElement(q, "{%s}item" % ADMIN, attrs)
            if cmd.get("reason"):
                ET.SubElement(i, "{%s}reason" % ADMIN).text = cmd["reason"]
            asyncio.ensure_future(iq(op, room, q))
        elif op == "destroy":
            q = ET.Element("{%s}query" % OWNER)
            d = ET.SubElement(q, "{%s}destroy" % OWNER)
            ET.SubElement(d, "{%s}reason" % OWNER).text = cmd.get("reason", "")
            asyncio.ensure_future(iq(op, room, q))

    done = [0]

    def poll():
        with open(a.commands) as f:
            lines = [l for l in f if l.strip()]
        for l in lines[done[0]:]:
            run(json.loads(l))
        done[0] = len(lines)
        loop.call_later(0.05, poll)

    def session_start(_):
        c.send_presence()
        mark_ready(a.ready, c.boundjid)
        poll()

    c.add_event_handler("session_start", session_start)
    c.register_handler(Callback("room presence", MatchXPath("{jabber:client}presence"),
                                presence))
    c.register_handler(Callback("room message", MatchXPath("{jabber:client}message"),
                                message))
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", a.port))
    loop.call_later(a.lifetime, loop.stop)
    loop.run_forever()


def start(jid, password, port=5222, ca=None, lifetime=300, owner=None, timeout=20.0):
    require_netns()
    d = tmpdir("mucpeer")
    ready = os.path.join(d, "ready")
    commands = os.path.join(d, "commands")
    events = os.path.join(d, "events")
    open(commands, "w").close()
    open(events, "w").close()
    log = os.path.join(d, "mucpeer.log")
    cmd = ["/usr/bin/python3", "-m", "testbed.mucpeer", "--run", "--jid", jid, "--password",
           password, "--port", str(port), "--ready", ready, "--commands", commands,
           "--events", events, "--lifetime", str(lifetime)]
    if ca:
        cmd += ["--ca", ca]
    pid, bound = launch(cmd, ready, log, timeout, owner, "muc peer %s" % jid)
    return {"pid": pid, "jid": bound, "log": log, "commands": commands, "events": events}


def do(info, op, **args):
    with open(info["commands"], "a") as f:
        f.write(json.dumps(dict(args, op=op)) + "\n")


def read(info):
    with open(info["events"]) as f:
        return [json.loads(l) for l in f if l.strip()]


def mark(info):
    return len(read(info))


def wait(info, pred, timeout=15.0, since=0):
    """The first event from index ``since`` on that satisfies pred."""
    deadline = time.monotonic() + timeout
    while True:
        got = read(info)
        for e in got[since:]:
            if pred(e):
                return e
        if time.monotonic() > deadline:
            raise TestbedError("no such event within %.0f s; got %r" % (timeout, got[-10:]))
        time.sleep(0.05)


def main(argv):
    p = peer_parser("testbed mucpeer", lifetime=300)
    p.add_argument("--commands")
    p.add_argument("--events")
    a = p.parse_args(argv)
    if a.run:
        _run(a)
        return {}
    return start(a.jid, a.password, port=a.port, ca=a.ca, lifetime=a.lifetime,
                 owner=a.owner or os.getppid())


if __name__ == "__main__":
    main(sys.argv[1:])

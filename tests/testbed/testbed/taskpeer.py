"""A slixmpp peer that a test drives by chat: each chat message it receives is
a command, and it answers the sender with one chat message "reply: ...".

    python3 -m testbed taskpeer --jid bob@localhost --password PW [--port 5222]
        [--ca CA] [--resource R] [--priority N] [--lifetime S]
        [--silent-version]

Returns once logged in and its presence is out: {"pid", "jid", "log"}.
It accepts every subscription request (and asks back), answers version and
disco queries (slixmpp's own answers) and knows these commands:
  spoof-roster         pushes a roster item to the sender as if it were the
                       server; replies "spoof-roster TYPE CONDITION"
  spoof-reply ID       sends the sender a version result with that id
  subscribe-me NICK    asks the sender for a subscription, with a nick
  version              asks the sender's version; "version NAME|VERSION|OS"
  disco NODE           asks the sender's disco info ("-" for no node);
                       "disco result FEATURE..." or "disco error CONDITION"
  unknown              sends the sender an iq in an unknown namespace;
                       "unknown TYPE CONDITION"
  send-ext             sends the sender a chat message with subject, thread
                       and a chat state
anything else          "got BODY|STATE|THREAD|SUBJECT" of the message itself
"""
import asyncio
import logging
import os
import sys
import xml.etree.ElementTree as ET

from . import require_netns, tmpdir
from .peer import client, launch, mark_ready, peer_parser



def _run(a):
    from slixmpp.exceptions import IqError, IqTimeout

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    c = client(a.jid + ("/" + a.resource if a.resource else ""), a.password, a.ca)
    for p in ("xep_0030", "xep_0085", "xep_0172", "xep_0199"):
        c.register_plugin(p)
    if not a.silent_version:
        c.register_plugin("xep_0092", {"software_name": "slixpeer", "version": "1.0",
                                       "os": "Linux"})
    if a.silent_version:
        # Leaves version requests unanswered; the test answers with spoof-reply.
        from slixmpp.xmlstream.handler import Callback
        from slixmpp.xmlstream.matcher import MatchXPath
        c.register_handler(Callback("silent version", MatchXPath(
            "{jabber:client}iq/{jabber:iq:version}query"), lambda iq: None))
    c.roster.auto_authorize = True
    c.roster.auto_subscribe = True
    loop = asyncio.get_event_loop()

    def say(to, text):
        c.send_message(mto=to, mbody="reply: " + text, mtype="chat")

    async def iq_outcome(iq):
        try:
            r = await iq.send(timeout=10)
            return r, "result", ""
        except IqError as e:
            return e.iq, "error", e.iq["error"]["condition"]
        except IqTimeout:
            return None, "timeout", ""

    async def message(m):
        if m["type"] != "chat" or not m["body"]:
            return
        sender = m["from"]
        words = m["body"].split()
        cmd = words[0] if words else ""
        if cmd == "spoof-roster":
            iq = c.make_iq_set(ito=sender)
            q = ET.Element("{jabber:iq:roster}query")
            ET.SubElement(q, "{jabber:iq:roster}item",
                          {"jid": "mallory@localhost", "subscription": "both"})
            iq.append(q)
            _, t, cond = await iq_outcome(iq)
            say(sender, "spoof-roster %s %s" % (t, cond))
        elif cmd == "spoof-reply" and len(words) > 1:
            iq = c.make_iq_result(id=words[1], ito=sender)
            q = ET.Element("{jabber:iq:version}query")
            ET.SubElement(q, "{jabber:iq:version}name").text = "spoofed"
            iq.append(q)
            iq.send()
            say(sender, "spoofed")
        elif cmd == "subscribe-me" and len(words) > 1:
            c.send_presence_subscription(pto=sender.bare, ptype="subscribe", pnick=words[1])
        elif cmd == "version":
            try:
                r = await c["xep_0092"].get_version(sender, timeout=10)
                v = r["software_version"]
                say(sender, "version %s|%s|%s" % (v["name"], v["version"], v["os"]))
            except (IqError, IqTimeout) as e:
                say(sender, "version error %s" % type(e).__name__)
        elif cmd == "disco":
            node = words[1] if len(words) > 1 and words[1] != "-" else None
            try:
                r = await c["xep_0030"].get_info(jid=sender, node=node, timeout=10)
                info = r["disco_info"]
                ids = ["%s/%s" % (i[0], i[1]) for i in info["identities"]]
                say(sender, "disco result %s %s" % (",".join(ids), " ".join(info["features"])))
            except IqError as e:
                say(sender, "disco error %s" % e.iq["error"]["condition"])
            except IqTimeout:
                say(sender, "disco timeout")
        elif cmd == "unknown":
            iq = c.make_iq_get(ito=sender)
            iq.append(ET.Element("{urn:tovi:test:unknown}query"))
            _, t, cond = await iq_outcome(iq)
            say(sender, "unknown %s %s" % (t, cond))
        elif cmd == "send-ext":
            r = c.make_message(mto=sender, mbody="ext body", msubject="ext subject",
                               mtype="chat")
            r["thread"] = "th1"
            r["chat_state"] = "composing"
            r.send()
        else:
            say(sender, "got %s|%s|%s|%s" % (m["body"], m["chat_state"], m["thread"],
                                             m["subject"]))

    def session_start(_):
        c.send_presence(ppriority=a.priority)
        c.get_roster(callback=lambda *_: None)
        mark_ready(a.ready, c.boundjid)

    c.add_event_handler("session_start", session_start)
    c.add_event_handler("message", message)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", a.port))
    loop.call_later(a.lifetime, loop.stop)
    loop.run_forever()


def start(jid, password, port=5222, ca=None, resource=None, priority=0, lifetime=60,
          silent_version=False, owner=None, timeout=20.0):
    require_netns()
    d = tmpdir("taskpeer")
    ready = os.path.join(d, "ready")
    log = os.path.join(d, "peer.log")
    cmd = ["/usr/bin/python3", "-m", "testbed.taskpeer", "--run", "--jid", jid, "--password",
           password, "--port", str(port), "--ready", ready, "--lifetime", str(lifetime),
           "--priority", str(priority)]
    if ca:
        cmd += ["--ca", ca]
    if resource:
        cmd += ["--resource", resource]
    if silent_version:
        cmd.append("--silent-version")
    pid, bound = launch(cmd, ready, log, timeout, owner, "task peer %s" % jid)
    return {"pid": pid, "jid": bound, "log": log}


def main(argv):
    p = peer_parser("testbed taskpeer", lifetime=60)
    p.add_argument("--resource")
    p.add_argument("--priority", type=int, default=0)
    p.add_argument("--silent-version", action="store_true")
    a = p.parse_args(argv)
    if a.run:
        _run(a)
        return {}
    return start(a.jid, a.password, port=a.port, ca=a.ca, resource=a.resource,
                 priority=a.priority, lifetime=a.lifetime, silent_version=a.silent_version,
                 owner=a.owner or os.getppid())


if __name__ == "__main__":
    main(sys.argv[1:])

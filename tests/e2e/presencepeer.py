"""A slixmpp peer that a presence test drives line by line on standard input:

    presence SHOW PRIORITY [STATUS...]   its own presence ("-": no show)
    subscribe JID NICK [STATUS...]       asks JID for a subscription ("-": no nick)
    answer JID TYPE                      "subscribed", "unsubscribed", ...
    caps-flood N                         a presence whose legacy caps element
                                         carries N extension names (see below)
    quit                                 logs out (the server tells the rest)

It sends no presence of its own until told, answers nothing by itself but the
software-version query (slixpeer 2.5 on Testbed OS), and writes one JSON object
a line on standard output: {"event": "ready", "jid"} once logged in, then
{"event": "presence", "from", "type", "show", "status", "priority", "nick"}
for every presence it receives. It ends when its input ends. With --caps its presences announce entity
capabilities (XEP-0115) and it answers the disco#info query for them.
After caps-flood it answers every disco#info query at FLOOD_NODE#x with the
one feature "urn:flood:x" and writes {"event": "disco", "node"} for each.

    python3 presencepeer.py --jid romeo@localhost --password PW --resource balcony [--caps]
"""
import argparse
import asyncio
import logging
import sys
import xml.etree.ElementTree as ET
from testbed import emit, read_commands  # noqa: E402

NICK_NS = "http://jabber.org/protocol/nick"
CAPS_NS = "http://jabber.org/protocol/caps"
DISCO_NS = "http://jabber.org/protocol/disco#info"
FLOOD_NODE = "http://flood.example/caps"
VERSION = {"software_name": "slixpeer", "version": "2.5", "os": "Testbed OS"}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--jid", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--resource", required=True)
    p.add_argument("--port", type=int, default=5222)
    p.add_argument("--caps", action="store_true")
    a = p.parse_args()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

    import slixmpp
    from slixmpp.xmlstream.handler import Callback
    from slixmpp.xmlstream.matcher import MatchXPath

    c = slixmpp.ClientXMPP(a.jid + "/" + a.resource, a.password)
    c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))
    c.register_plugin("xep_0092", VERSION)
    if a.caps:
        c.register_plugin("xep_0115")
    # Subscriptions are the test's to answer.
    c.roster.auto_authorize = None
    c.roster.auto_subscribe = False
    loop = asyncio.get_event_loop()

    def presence(st):
        nick = st.xml.find("{%s}nick" % NICK_NS)
        emit({"event": "presence", "from": str(st["from"]), "type": st.xml.get("type", "available"),
              "show": st["show"], "status": st["status"], "priority": st["priority"],
              "nick": nick.text if nick is not None else ""})

    def command(line):
        words = line.split()
        if not words:
            return
        cmd = words[0]
        if cmd == "presence":
            show = None if words[1] == "-" else words[1]
            c.send_presence(pshow=show, ppriority=int(words[2]),
                            pstatus=" ".join(words[3:]) or None)
        elif cmd == "subscribe":
            st = c.make_presence(pto=words[1], ptype="subscribe",
                                 pstatus=" ".join(words[3:]) or None)
            if words[2] != "-":
                n = ET.Element("{%s}nick" % NICK_NS)
                n.text = words[2]
                st.append(n)
            st.send()
        elif cmd == "answer":
            c.send_presence(pto=words[1], ptype=words[2])
        elif cmd == "caps-flood":
            st = c.make_presence(ppriority=1)
            ET.SubElement(st.xml, "{%s}c" % CAPS_NS, node=FLOOD_NODE, ver="1.0",
                          ext=" ".join("e%d" % i for i in range(int(words[1]))))
            st.send()
        elif cmd == "quit":
            c.disconnect()

    def disco(iq):
        node = iq.xml.find("{%s}query" % DISCO_NS).get("node", "")
        if iq["type"] != "get" or not node.startswith(FLOOD_NODE + "#"):
            return
        emit({"event": "disco", "node": node})
        r = iq.reply(clear=True)
        q = ET.SubElement(r.xml, "{%s}query" % DISCO_NS, node=node)
        ET.SubElement(q, "{%s}identity" % DISCO_NS, category="client", type="pc", name="Flood")
        ET.SubElement(q, "{%s}feature" % DISCO_NS, var="urn:flood:" + node.split("#", 1)[1])
        r.send()

    async def session_start(_):
        await c.get_roster()
        if a.caps:
            # Computed now, sent with the first presence the test asks for.
            await c["xep_0115"].update_caps(broadcast=False)
        emit({"event": "ready", "jid": str(c.boundjid)})
        read_commands(loop, c, command)

    c.register_handler(Callback("all presence", MatchXPath("{jabber:client}presence"), presence))
    if not a.caps:
        c.register_handler(Callback("flood disco", MatchXPath(
            "{jabber:client}iq/{%s}query" % DISCO_NS), disco))
    c.add_event_handler("session_start", session_start)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", a.port))
    loop.call_later(300, loop.stop)
    loop.run_forever()


if __name__ == "__main__":
    main()

"""Captures stanzas as real slixmpp clients send them, through a running server.

    python3 -m testbed capture --port P [--domain localhost] [--muc conference.localhost]
        --alice NAME:PASS --bob NAME:PASS --out FILE

Two slixmpp clients log in. Alice sends Bob chat messages with the usual
extensions, directed presences (with entity capabilities and a vCard-update
photo hash) and publishes a vCard with a PNG photo; Bob fetches that vCard.
With --muc, Alice creates and unlocks a room, talks in it and invites Bob.
Everything Bob (and, for the room, Alice) receives is written to FILE as a
JSON list of {"who", "kind", "xml"}. Runs to the end, then returns
{"pid", "file", "count"}; the process is gone by then.
"""
import argparse
import asyncio
import base64
import json
import logging
import os
import sys
import xml.etree.ElementTree as ET

from . import TestbedError, require_netns

# A 1x1 red PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC")


def _client(jid, password):
    import slixmpp

    c = slixmpp.ClientXMPP(jid, password)
    for p in ("xep_0030", "xep_0045", "xep_0054", "xep_0071", "xep_0085", "xep_0066",
              "xep_0172", "xep_0091"):
        c.register_plugin(p)
    c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))
    return c


async def _scenario(a, alice, bob, log):
    loop = asyncio.get_event_loop()
    got = {"bob_msgs": 0}
    done_msgs = loop.create_future()
    expected_msgs = 6 + (1 if a.muc else 0)

    def record(who, kind):
        def handler(stanza):
            log.append({"who": who, "kind": kind, "xml": str(stanza)})
            if who == "bob" and kind == "message":
                got["bob_msgs"] += 1
                if got["bob_msgs"] >= expected_msgs and not done_msgs.done():
                    done_msgs.set_result(True)
        return handler

    # Raw handlers: every stanza, whatever event slixmpp would make of it.
    from slixmpp.xmlstream.handler import Callback
    from slixmpp.xmlstream.matcher import MatchXPath
    bob.register_handler(Callback("capture messages", MatchXPath("{jabber:client}message"),
                                  record("bob", "message")))
    bob.register_handler(Callback("capture presences", MatchXPath("{jabber:client}presence"),
                                  record("bob", "presence")))
    bjid = bob.boundjid

    # Chat with body, thread, chat state, XHTML body, nick, out-of-band URL
    # and a legacy delay stamp.
    m = alice.make_message(mto=bjid, mbody="Hello Bob", mtype="chat")
    m["thread"] = "thread-1"
    m["chat_state"] = "active"
    m["html"]["body"] = "<p>Hello <strong>Bob</strong></p>"
    m["nick"] = "Ally"
    m["oob"]["url"] = "http://example.com/file.txt"
    m["oob"]["desc"] = "A file"
    m.appendxml(ET.fromstring("<x xmlns='jabber:x:delay' stamp='20081231T23:59:59'>Offline</x>"))
    m.send()
    # Typing notifications: a chat state alone, and the old event form.
    m = alice.make_message(mto=bjid, mtype="chat")
    m["chat_state"] = "composing"
    m.appendxml(ET.fromstring("<x xmlns='jabber:x:event'><composing/><id>ev-1</id></x>"))
    m.send()
    m = alice.make_message(mto=bjid, mtype="chat")
    m["chat_state"] = "gone"
    m.send()
    # Bodies in two languages and a subject.
    m = alice.make_message(mto=bjid, mbody="Hei", msubject="Aihe", mtype="normal")
    m["lang"] = "fi"
    m.appendxml(ET.fromstring("<body xmlns='jabber:client' xml:lang='en'>Hi</body>"))
    m.send()
    # The provider's SMS and audible extensions, as the service sends them.
    m = alice.make_message(mto=bjid, mtype="headline")
    m.appendxml(ET.fromstring("<x xmlns='tovi:sms'><result>ok</result><credit>12</credit></x>"))
    m.appendxml(ET.fromstring("<x xmlns='tovi:audible'><resource>kiss</resource></x>"))
    m.send()
    # A message sent to a JID that does not exist comes back as an error.
    alice_errors = loop.create_future()

    def alice_error(msg):
        if msg["type"] == "error" and not alice_errors.done():
            log.append({"who": "alice", "kind": "message", "xml": str(msg)})
            alice_errors.set_result(True)

    alice.add_event_handler("message_error", alice_error)
    alice.make_message(mto="nobody@%s" % a.domain, mbody="anyone?", mtype="chat").send()
    m = alice.make_message(mto=bjid, mbody="last plain", mtype="chat")
    m.send()

    # Directed presences.
    p = alice.make_presence(pto=bjid, pshow="away", pstatus="Out to lunch", ppriority=5)
    p.appendxml(ET.fromstring(
        "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
        "node='http://slixmpp.com/ver/1.8.3' ver='q07IKJEyjvHSyhy//CH0CxmKi8w='/>"))
    p.appendxml(ET.fromstring(
        "<x xmlns='vcard-temp:x:update'><photo>01b87fcd030b72895ff8e88db57ec525450f000d</photo></x>"))
    p.send()
    alice.make_presence(pto=bjid, ptype="unavailable", pstatus="Bye").send()

    # The vCard, published by Alice and fetched by Bob.
    v = alice["xep_0054"].make_vcard()
    v["FN"] = "Alice Example"
    v["N"]["FAMILY"] = "Example"
    v["N"]["GIVEN"] = "Alice"
    v["NICKNAME"] = "Ally"
    v["BDAY"] = "1980-02-29"
    v["PHOTO"]["TYPE"] = "image/png"
    v["PHOTO"]["BINVAL"] = PNG
    v.appendxml(ET.fromstring(
        "<EMAIL xmlns='vcard-temp'><INTERNET/><USERID>alice@example.com</USERID></EMAIL>"))
    v.appendxml(ET.fromstring(
        "<TEL xmlns='vcard-temp'><CELL/><VOICE/><NUMBER>+358 40 1234567</NUMBER></TEL>"))
    v.appendxml(ET.fromstring(
        "<ADR xmlns='vcard-temp'><HOME/><STREET>Katu 1</STREET><LOCALITY>Helsinki</LOCALITY>"
        "<CTRY>Finland</CTRY></ADR>"))
    await alice["xep_0054"].publish_vcard(v, timeout=10)
    iq = await bob["xep_0054"].get_vcard(alice.boundjid.bare, cached=False, timeout=10)
    log.append({"who": "bob", "kind": "iq", "xml": str(iq)})

    if a.muc:
        room = "lounge@" + a.muc
        joined = loop.create_future()
        alice.add_event_handler("muc::%s::presence" % room, record("alice", "presence"))

        def own_presence(p):
            if not joined.done():
                joined.set_result(True)

        alice.add_event_handler("muc::%s::got_online" % room, own_presence)
        alice.plugin["xep_0045"].join_muc(room, "Alice")
        await asyncio.wait_for(joined, 10)
        # Unlock the new room with the default configuration.
        iq = alice.make_iq_set(ito=room)
        iq.appendxml(ET.fromstring(
            "<query xmlns='http://jabber.org/protocol/muc#owner'>"
            "<x xmlns='jabber:x:data' type='submit'/></query>"))
        await iq.send(timeout=10)
        got_group = loop.create_future()

        def group(msg):
            log.append({"who": "alice", "kind": "message", "xml": str(msg)})
            if not got_group.done():
                got_group.set_result(True)

        alice.add_event_handler("groupchat_message", group)
        m = alice.make_message(mto=room, mbody="Hello room", mtype="groupchat")
        m.send()
        await asyncio.wait_for(got_group, 10)
        alice.plugin["xep_0045"].invite(room, bjid.bare, reason="Come and talk")

    await asyncio.wait_for(done_msgs, 10)
    await asyncio.wait_for(alice_errors, 10)
    await asyncio.sleep(0.3)  # the last presences


def run(a):
    require_netns()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    alice_name, alice_pw = a.alice.split(":", 1)
    bob_name, bob_pw = a.bob.split(":", 1)
    alice = _client("%s@%s/capture" % (alice_name, a.domain), alice_pw)
    bob = _client("%s@%s/capture" % (bob_name, a.domain), bob_pw)
    loop = asyncio.get_event_loop()
    ready = {c: loop.create_future() for c in (alice, bob)}
    for c in (alice, bob):
        c.add_event_handler("session_start",
                            lambda _e, c=c: ready[c].done() or ready[c].set_result(True))
        c.connect(address=("127.0.0.1", a.port), use_ssl=False, force_starttls=False,
                  disable_starttls=True)
    log = []

    async def main():
        await asyncio.wait_for(asyncio.gather(*ready.values()), 15)
        bob.send_presence()
        alice.send_presence()
        await _scenario(a, alice, bob, log)

    try:
        loop.run_until_complete(asyncio.wait_for(main(), 40))
    except asyncio.TimeoutError:
        raise TestbedError("capture timed out after %d stanzas" % len(log))
    finally:
        for c in (alice, bob):
            c.disconnect(0)
        loop.run_until_complete(asyncio.sleep(0.2))
    with open(a.out, "w") as f:
        json.dump(log, f, indent=1)
    return {"pid": os.getpid(), "file": a.out, "count": len(log)}


def main(argv):
    p = argparse.ArgumentParser(prog="testbed capture")
    p.add_argument("--port", type=int, default=5222)
    p.add_argument("--domain", default="localhost")
    p.add_argument("--muc")
    p.add_argument("--alice", required=True)
    p.add_argument("--bob", required=True)
    p.add_argument("--out", required=True)
    return run(p.parse_args(argv))

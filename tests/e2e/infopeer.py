"""A slixmpp client for the information and avatar tests, driven by lines on
standard input:

    publish FN PHOTOFILE      publishes its vCard: full name and photo ("-": none)
    presence HASH             available, announcing the vCard photo hash ("-": no element)
    flood N HASH              N presences with new made-up hashes, then one with HASH
    getvcard JID              asks for JID's vCard
    quit                      logs out

It writes one JSON object a line: {"event": "ready", "jid"}, {"event":
"published"}, {"event": "flooded"}, {"event": "vcard", "jid", "error", "fn",
"locality", "photo" (Base64, empty for none)} and {"event": "presence",
"from", "type", "photo" (the announced hash, null without the element)} for
every presence it gets.
Subscriptions are left to the roster the test wrote.

    python3 infopeer.py --jid romeo@localhost --password PW --port 5222
"""
import argparse
import asyncio
import base64
import logging
import sys
import xml.etree.ElementTree as ET
from testbed import emit, read_commands  # noqa: E402

UPDATE_NS = "vcard-temp:x:update"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--jid", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--port", type=int, default=5222)
    a = p.parse_args()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

    import slixmpp
    from slixmpp.xmlstream.handler import Callback
    from slixmpp.xmlstream.matcher import MatchXPath

    c = slixmpp.ClientXMPP(a.jid + "/peer", a.password)
    c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))
    c.register_plugin("xep_0054")
    c.roster.auto_authorize = None
    c.roster.auto_subscribe = False
    loop = asyncio.get_event_loop()

    def presence(st):
        x = st.xml.find("{%s}x" % UPDATE_NS)
        photo = None
        if x is not None:
            el = x.find("{%s}photo" % UPDATE_NS)
            photo = (el.text or "") if el is not None else ""
        emit({"event": "presence", "from": str(st["from"]),
              "type": st.xml.get("type", "available"), "photo": photo})

    async def publish(fn, photo_file):
        vcard = c["xep_0054"].make_vcard()
        vcard["FN"] = fn
        if photo_file != "-":
            vcard["PHOTO"]["TYPE"] = "image/png"
            vcard["PHOTO"]["BINVAL"] = open(photo_file, "rb").read()
        await c["xep_0054"].publish_vcard(vcard=vcard, timeout=10)
        emit({"event": "published"})

    async def getvcard(jid):
        out = {"event": "vcard", "jid": jid, "error": "", "fn": "", "locality": "", "photo": ""}
        try:
            iq = await c["xep_0054"].get_vcard(jid, cached=False, timeout=10)
        except Exception as e:  # an error answer or a timeout
            out["error"] = type(e).__name__
            emit(out)
            return
        card = iq.xml.find("{vcard-temp}vCard")
        if card is not None:
            out["fn"] = card.findtext("{vcard-temp}FN") or ""
            out["locality"] = card.findtext("{vcard-temp}ADR/{vcard-temp}LOCALITY") or ""
            binval = card.findtext("{vcard-temp}PHOTO/{vcard-temp}BINVAL") or ""
            out["photo"] = base64.b64encode(base64.b64decode("".join(binval.split()))).decode()
        emit(out)

    def announce(photo_hash):
        st = c.make_presence()
        if photo_hash != "-":
            x = ET.Element("{%s}x" % UPDATE_NS)
            ET.SubElement(x, "{%s}photo" % UPDATE_NS).text = photo_hash
            st.append(x)
        st.send()

    def command(line):
        words = line.split()
        if not words:
            return
        if words[0] == "publish":
            asyncio.ensure_future(publish(words[1], words[2]))
        elif words[0] == "presence":
            announce(words[1])
        elif words[0] == "flood":
            for i in range(int(words[1])):
                announce("%040x" % (0xF100D << 100 | i))
            announce(words[2])
            emit({"event": "flooded"})
        elif words[0] == "getvcard":
            asyncio.ensure_future(getvcard(words[1]))
        elif words[0] == "quit":
            c.disconnect()

    async def session_start(_):
        await c.get_roster()
        emit({"event": "ready", "jid": str(c.boundjid)})
        read_commands(loop, c, command)

    c.register_handler(Callback("all presence", MatchXPath("{jabber:client}presence"), presence))
    c.add_event_handler("session_start", session_start)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", a.port))
    loop.call_later(300, loop.stop)
    loop.run_forever()


if __name__ == "__main__":
    main()

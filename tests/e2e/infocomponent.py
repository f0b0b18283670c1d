"""The provider's services for the information tests, three external
components of the test bed's Prosody:

- PHOTO, a contact with the provider's photo: it answers presence probes with
  a presence announcing the photo's hash ("tovi:photo", CRC-32) and answers
  photo requests with the real photo;
- SMS, the SMS service: it announces "tovi:sms" in its disco#info, answers
  credit queries (credit 12, free 3, monthsms 40) and 0.8 s later pushes
  credit 13;
- EVIL, a stranger: before each answer of the other two it sends a forged one
  with the same id to the same client (a green photo, credit 999), and before
  the service's push a push of its own (credit 666).

    /usr/bin/python3 infocomponent.py PHOTO SMS EVIL SECRET PORT REAL.png FORGED.png

Writes "ready" once all three are connected, then a JSON line per request it
gets ({"event": "photo-asked" | "credit-asked", "from"}); ends when stdin closes.
"""
import asyncio
import base64
import sys
import threading
import zlib

import slixmpp
from slixmpp.xmlstream import ET
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath
from testbed import emit  # noqa: E402

photo_name, sms_name, evil_name, secret = sys.argv[1:5]
port = int(sys.argv[5])
REAL = open(sys.argv[6], "rb").read()
FORGED = open(sys.argv[7], "rb").read()
HASH = "%08X" % (zlib.crc32(REAL) & 0xFFFFFFFF)
NS = "jabber:component:accept"

photo = slixmpp.ComponentXMPP(photo_name, secret, "127.0.0.1", port)
sms = slixmpp.ComponentXMPP(sms_name, secret, "127.0.0.1", port)
evil = slixmpp.ComponentXMPP(evil_name, secret, "127.0.0.1", port)
sms.register_plugin("xep_0030")
started = set()


def session_start(name):
    started.add(name)
    if len(started) == 3:
        sms["xep_0030"].add_feature("tovi:sms")
        print("ready", flush=True)


def probe(p):
    if p.xml.get("type") != "probe":
        return
    st = photo.make_presence(pfrom=photo_name + "/camera", pto=p["from"].bare)
    x = ET.Element("{tovi:photo}x")
    ET.SubElement(x, "{tovi:photo}hash").text = HASH
    st.append(x)
    st.send()


def photo_answer(comp, sender, to, id_, data):
    iq = comp.make_iq(ifrom=sender, ito=to, itype="result", id=id_)
    q = ET.Element("{tovi:photo}query")
    b64 = base64.b64encode(data).decode()
    ET.SubElement(q, "{tovi:photo}binary").text = "".join(
        "\n" + b64[i:i + 75] for i in range(0, len(b64), 75))
    iq.append(q)
    comp.send(iq)


def photo_request(iq):
    if iq["type"] != "get":
        return
    emit({"event": "photo-asked", "from": str(iq["from"]), "to": str(iq["to"])})
    to, id_, me = iq["from"], iq["id"], iq["to"]

    async def answer():
        photo_answer(evil, evil_name, to, id_, FORGED)
        await asyncio.sleep(0.3)
        photo_answer(photo, me, to, id_, REAL)

    asyncio.ensure_future(answer())


def credit_iq(comp, to, type_, id_, values):
    iq = comp.make_iq(ito=to, itype=type_, id=id_)
    q = ET.Element("{tovi:sms}query")
    for k, v in values:
        ET.SubElement(q, "{tovi:sms}" + k).text = v
    iq.append(q)
    # Sent as it is: the client's answer to a forged push is an error.
    comp.send(iq)


def credit(iq):
    if iq["type"] != "get":
        return
    emit({"event": "credit-asked", "from": str(iq["from"])})
    to, id_ = iq["from"], iq["id"]

    async def answer():
        credit_iq(evil, to, "result", id_, [("credit", "999")])
        await asyncio.sleep(0.3)
        credit_iq(sms, to, "result", id_, [("credit", "12"), ("free", "3"), ("monthsms", "40")])
        await asyncio.sleep(0.5)
        credit_iq(evil, to, "set", "push-forged", [("credit", "666")])
        await asyncio.sleep(0.3)
        credit_iq(sms, to, "set", "push-1", [("credit", "13")])

    asyncio.ensure_future(answer())


for name, comp in (("photo", photo), ("sms", sms), ("evil", evil)):
    comp.add_event_handler("session_start", lambda _, n=name: session_start(n))
photo.register_handler(Callback("probe", MatchXPath("{%s}presence" % NS), probe))
photo.register_handler(Callback(
    "photo", MatchXPath("{%s}iq/{tovi:photo}query" % NS), photo_request))
sms.register_handler(Callback("credit", MatchXPath("{%s}iq/{tovi:sms}query" % NS), credit))
loop = asyncio.get_event_loop()


def watch_stdin():
    sys.stdin.read()
    loop.call_soon_threadsafe(loop.stop)


threading.Thread(target=watch_stdin, daemon=True).start()
for comp in (photo, sms, evil):
    comp.connect()
loop.run_forever()

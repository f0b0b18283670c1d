"""The provider's SMS service and a stranger, two external components of the
test bed's Prosody. The service answers the credit query and a photo request;
before each answer the stranger sends a forged one with the same id to the
same client. Some time after the credit answer the stranger, then the service,
push new credit values.

    /usr/bin/python3 smscreditcomponent.py SERVICE STRANGER SECRET PORT

Prints "ready" once both are connected; runs until stdin closes.
"""
import asyncio
import base64
import sys
import threading

import slixmpp
from slixmpp.xmlstream import ET
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

service_name, stranger_name, secret, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
PHOTO = b"\x89PNG real photo bytes"
FORGED = b"forged photo bytes"

service = slixmpp.ComponentXMPP(service_name, secret, "127.0.0.1", port)
stranger = slixmpp.ComponentXMPP(stranger_name, secret, "127.0.0.1", port)
started = set()


def session_start(name):
    started.add(name)
    if len(started) == 2:
        print("ready", flush=True)


def credit_iq(comp, to, type_, id_, values):
    iq = comp.make_iq(ito=to, itype=type_, id=id_)
    q = ET.Element("{tovi:sms}query")
    for k, v in values:
        ET.SubElement(q, "{tovi:sms}" + k).text = v
    iq.append(q)
    return iq


def photo_iq(comp, to, id_, data):
    iq = comp.make_iq(ito=to, itype="result", id=id_)
    q = ET.Element("{tovi:photo}query")
    b64 = base64.b64encode(data).decode()
    ET.SubElement(q, "{tovi:photo}binary").text = "\n" + b64
    iq.append(q)
    return iq


def credit(iq):
    to, id_ = iq["from"], iq["id"]

    async def answer():
        credit_iq(stranger, to, "result", id_, [("credit", "999")]).send()
        await asyncio.sleep(0.3)
        credit_iq(service, to, "result", id_,
                  [("credit", "12"), ("free", "3"), ("monthsms", "40")]).send()
        await asyncio.sleep(0.5)
        credit_iq(stranger, to, "set", "push-forged", [("credit", "666")]).send()
        await asyncio.sleep(0.3)
        credit_iq(service, to, "set", "push-1", [("credit", "13")]).send()

    asyncio.ensure_future(answer())


def photo(iq):
    to, id_ = iq["from"], iq["id"]

    async def answer():
        photo_iq(stranger, to, id_, FORGED).send()
        await asyncio.sleep(0.3)
        photo_iq(service, to, id_, PHOTO).send()

    asyncio.ensure_future(answer())


service.add_event_handler("session_start", lambda _: session_start("service"))
stranger.add_event_handler("session_start", lambda _: session_start("stranger"))
service.register_handler(Callback(
    "credit", MatchXPath("{jabber:component:accept}iq/{tovi:sms}query"), credit))
service.register_handler(Callback(
    "photo", MatchXPath("{jabber:component:accept}iq/{tovi:photo}query"), photo))
loop = asyncio.get_event_loop()


def watch_stdin():
    sys.stdin.read()
    loop.call_soon_threadsafe(loop.stop)


threading.Thread(target=watch_stdin, daemon=True).start()
service.connect()
stranger.connect()
loop.run_forever()

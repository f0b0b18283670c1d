"""The provider's agents service played by an external component of the test
bed's Prosody: it announces "tovi:agents" in its disco#info and answers the
agents query with one gateway, after an optional delay.

    /usr/bin/python3 agentscomponent.py NAME SECRET PORT [DELAY_S]

Prints "ready" once connected; runs until stdin closes.
"""
import asyncio
import sys
import threading

import slixmpp
from slixmpp.xmlstream import ET
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

name, secret, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
delay = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0

c = slixmpp.ComponentXMPP(name, secret, "127.0.0.1", port)
c.register_plugin("xep_0030")
c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))


def session_start(_):
    c["xep_0030"].add_feature("tovi:agents")
    print("ready", flush=True)


def agents(iq):
    async def answer():
        await asyncio.sleep(delay)
        r = iq.reply()
        q = ET.Element("{tovi:agents}query")
        a = ET.SubElement(q, "{tovi:agents}agent", {"jid": "msn." + name})
        ET.SubElement(a, "{tovi:agents}name").text = "MSN"
        ET.SubElement(a, "{tovi:agents}transport")
        r.append(q)
        r.send()

    asyncio.ensure_future(answer())


c.add_event_handler("session_start", session_start)
c.register_handler(Callback("agents", MatchXPath("{jabber:component:accept}iq/{tovi:agents}query"),
                            agents))
loop = asyncio.get_event_loop()


def watch_stdin():
    sys.stdin.read()
    loop.call_soon_threadsafe(loop.stop)


threading.Thread(target=watch_stdin, daemon=True).start()
c.connect()
loop.run_forever()

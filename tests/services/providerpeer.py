"""Peers of the provider-service tests, on the test bed's Prosody.

    /usr/bin/python3 providerpeer.py gateway NAME SECRET PORT
        A gateway played by an external component with in-band registration
        (slixmpp's xep_0077 and its in-memory user store). Prints "ready" once
        connected, then "registered USER" and "unregistered" as they happen;
        runs until stdin closes.

    /usr/bin/python3 providerpeer.py provider NAME SECRET PORT SERVERVARS_NS
        The provider's live-update, chat-order, server-variables and debug
        services played by an external component. Each query is first answered
        by a wrong sender of the component's domain (the domain itself, or a
        node of it when the query went to the domain), with a false answer,
        then by the JID asked. Prints "ready"; runs until stdin closes.

    /usr/bin/python3 providerpeer.py storage JID PASSWORD CA PORT get
    /usr/bin/python3 providerpeer.py storage JID PASSWORD CA PORT set XML
        A session of that user that reads the provider's options element from
        private storage (printed as one line of XML) or stores XML there.
"""
import asyncio
import logging
import sys
import threading
import xml.etree.ElementTree as ET

import slixmpp

OPTIONS = "{tovi:remote:options}x"


def gateway(name, secret, port):
    c = slixmpp.ComponentXMPP(name, secret, "127.0.0.1", int(port))
    c.register_plugin("xep_0030")
    c.register_plugin("xep_0077")
    c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))
    c.add_event_handler("session_start", lambda _: print("ready", flush=True))
    c.add_event_handler("user_register",
                        lambda iq: print("registered", iq["register"]["username"], flush=True))
    c.add_event_handler("user_unregister", lambda iq: print("unregistered", flush=True))
    loop = asyncio.get_event_loop()

    def watch_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=watch_stdin, daemon=True).start()
    c.connect()
    loop.run_forever()


def provider(name, secret, port, servervars):
    from slixmpp.xmlstream.handler import Callback
    from slixmpp.xmlstream.matcher import MatchXPath

    c = slixmpp.ComponentXMPP(name, secret, "127.0.0.1", int(port))
    c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))
    c.add_event_handler("session_start", lambda _: print("ready", flush=True))
    # namespace -> (the true answer, the forged one): type, query content
    answers = {
        "tovi:liveupdate": (("result", "<url>https://updates.example/tovi-2.1</url>"),
                            ("result", "<url>https://evil.example/</url>")),
        "tovi:chat-order": (("result", "<domain weight='10'>a.example</domain>"
                                       "<domain weight='x'>b.example</domain>"
                                       "<domain weight='3'>a.example</domain>"),
                            ("result", "<domain weight='99'>evil.example</domain>")),
        servervars: (("result", "<variable name='k1'>v1</variable>"
                                "<variable name='k2'>v2</variable>"),
                     ("result", "<variable name='k1'>evil</variable>")),
        "tovi:debug": (("result", ""), ("error", "")),
    }

    def reply(iq, sender, ns, kind):
        t, body = answers[ns][kind]
        c.send_raw("<iq type='%s' from='%s' to='%s' id='%s'><query xmlns='%s'>%s</query>%s</iq>"
                   % (t, sender, iq["from"], iq["id"], ns, body,
                      "<error type='auth'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                      "</error>" if t == "error" else ""))

    def handle(iq):
        ns = iq.xml.find("*").tag[1:].split("}")[0]
        asked = str(iq["to"])
        reply(iq, "mallory%localhost@" + name if asked == name else name, ns, 1)
        reply(iq, asked, ns, 0)

    for ns in answers:
        c.register_handler(Callback("provider " + ns, MatchXPath(
            "{jabber:component:accept}iq/{%s}query" % ns), handle))
    loop = asyncio.get_event_loop()

    def watch_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=watch_stdin, daemon=True).start()
    c.connect()
    loop.run_forever()


def storage(jid, password, ca, port, mode, xml=None):
    c = slixmpp.ClientXMPP(jid, password)
    c.ca_certs = ca
    c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))
    loop = asyncio.get_event_loop()
    outcome = {"rc": 1}

    async def session_start(_):
        try:
            iq = c.make_iq_set() if mode == "set" else c.make_iq_get()
            q = ET.Element("{jabber:iq:private}query")
            q.append(ET.fromstring(xml) if mode == "set" else ET.Element(OPTIONS))
            iq.append(q)
            r = await iq.send(timeout=10)
            if mode == "get":
                x = r.xml.find("{jabber:iq:private}query/" + OPTIONS)
                print(ET.tostring(x, encoding="unicode") if x is not None else "", flush=True)
            else:
                print("stored", flush=True)
            outcome["rc"] = 0
        finally:
            c.disconnect()

    c.add_event_handler("session_start", session_start)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", int(port)))
    loop.call_later(20, loop.stop)
    loop.run_forever()
    return outcome["rc"]


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    if sys.argv[1] == "gateway":
        gateway(*sys.argv[2:5])
    elif sys.argv[1] == "provider":
        provider(*sys.argv[2:6])
    else:
        sys.exit(storage(*sys.argv[2:8]))

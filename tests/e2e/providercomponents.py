"""The provider's services and a gateway, played by external components of the
test bed's Prosody.

    /usr/bin/python3 providercomponents.py provider NAME SECRET PORT GATEWAY SERVERVARS_NS
        Announces "tovi:agents", "tovi:liveupdate", "tovi:chat-order",
        SERVERVARS_NS and "tovi:debug" in its disco#info (one identity). The
        agents answer names GATEWAY as a transport and one agent that is none.
        Each query is first answered falsely by a wrong sender of the
        component's domain (the domain itself when the query went to a node of
        it, else a node), then by the JID asked. Prints "agents" for each
        agents query and "query NS TO" for each other query. On stdin,
        "ping JID" sends a ping and prints "pong JID TYPE FROM".

    /usr/bin/python3 providercomponents.py gateway NAME SECRET PORT
        In-band registration by hand: "get" answers with <registered/>, the
        user name and the password once registered (with "nouser" on stdin:
        without the user name); "set" registers or, with <remove/>, removes.
        A registration logs the user in with a directed presence, a removal
        logs them out. Prints "check", "registered USER PASSWORD-LENGTH" and
        "unregistered".

Both print "ready" once connected and run until stdin closes.
"""
import asyncio
import sys
import threading
from xml.sax.saxutils import escape, quoteattr

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream import ET
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

REGISTER = "jabber:iq:register"


def say(*words):
    print(*words, flush=True)


def component(name, secret, port):
    c = slixmpp.ComponentXMPP(name, secret, "127.0.0.1", int(port))
    c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))
    c.add_event_handler("session_start", lambda _: say("ready"))
    return c


def run(c, on_line):
    loop = asyncio.get_event_loop()

    def watch_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(on_line, line.split())
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=watch_stdin, daemon=True).start()
    c.connect()
    loop.run_forever()


def iq_text(kind, sender, to, iq_id, body):
    return "<iq type=%s from=%s to=%s id=%s>%s</iq>" % (
        quoteattr(kind), quoteattr(sender), quoteattr(to), quoteattr(iq_id), body)


def provider(name, secret, port, gateway, servervars):
    c = component(name, secret, port)
    c.register_plugin("xep_0030")
    features = ["tovi:agents", "tovi:liveupdate", "tovi:chat-order", servervars, "tovi:debug"]

    def session_start(_):
        c["xep_0030"].add_identity("directory", "server", "Tovi services", jid=name)
        for f in features:
            c["xep_0030"].add_feature(f, jid=name)

    c.add_event_handler("session_start", session_start)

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

    def reply(iq, sender, ns, which):
        kind, body = answers[ns][which]
        error = ("<error type='auth'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                 "</error>" if kind == "error" else "")
        c.send_raw(iq_text(kind, sender, str(iq["from"]), iq["id"],
                           "<query xmlns=%s>%s</query>%s" % (quoteattr(ns), body, error)))

    def query(iq):
        ns = iq.xml.find("*").tag[1:].split("}")[0]
        asked = str(iq["to"])
        say("query", ns, asked)
        reply(iq, "mallory%localhost@" + name if asked == name else name, ns, 1)
        reply(iq, asked, ns, 0)

    def agents(iq):
        say("agents")
        c.send_raw(iq_text("result", name, str(iq["from"]), iq["id"],
                           "<query xmlns='tovi:agents'>"
                           "<agent jid=%s><name>ICQ</name><transport/></agent>"
                           "<agent jid='news.example'><name>News</name></agent>"
                           "</query>" % quoteattr(gateway)))

    for ns in answers:
        c.register_handler(Callback("provider " + ns, MatchXPath(
            "{jabber:component:accept}iq/{%s}query" % ns), query))
    c.register_handler(Callback("agents", MatchXPath(
        "{jabber:component:accept}iq/{tovi:agents}query"), agents))

    def on_line(words):
        if len(words) == 2 and words[0] == "ping":
            async def ping(to):
                iq = c.make_iq_get(ito=to, ifrom=name)
                iq.append(ET.Element("{urn:xmpp:ping}ping"))
                try:
                    r = await iq.send(timeout=10)
                    say("pong", to, r["type"], r["from"])
                except IqError as e:
                    say("pong", to, "error", e.iq["from"])
                except IqTimeout:
                    say("pong", to, "timeout", "-")
            asyncio.ensure_future(ping(words[1]))

    run(c, on_line)


def gateway(name, secret, port):
    c = component(name, secret, port)
    c.register_plugin("xep_0030")

    def session_start(_):
        c["xep_0030"].add_identity("gateway", "icq", "ICQ", jid=name)
        c["xep_0030"].add_feature(REGISTER, jid=name)

    c.add_event_handler("session_start", session_start)
    state = {"user": None, "password": None, "nouser": False}

    def register(iq):
        kind = iq["type"]
        user = iq["from"]
        q = iq.xml.find("{%s}query" % REGISTER)
        if kind == "get":
            say("check")
            if state["user"] is None:
                body = "<instructions>Your ICQ number</instructions><username/><password/>"
            elif state["nouser"]:
                body = "<registered/>"
            else:
                body = "<registered/><username>%s</username><password>%s</password>" % (
                    escape(state["user"]), escape(state["password"]))
            c.send_raw(iq_text("result", name, str(user), iq["id"],
                               "<query xmlns='%s'>%s</query>" % (REGISTER, body)))
            return
        if kind != "set":
            return
        if q.find("{%s}remove" % REGISTER) is not None:
            state["user"] = state["password"] = None
            c.send_raw(iq_text("result", name, str(user), iq["id"], ""))
            c.send_raw("<presence type='unavailable' from=%s to=%s/>"
                       % (quoteattr(name), quoteattr(str(user))))
            say("unregistered")
            return
        state["user"] = q.findtext("{%s}username" % REGISTER) or ""
        state["password"] = q.findtext("{%s}password" % REGISTER) or ""
        c.send_raw(iq_text("result", name, str(user), iq["id"], ""))
        c.send_raw("<presence from=%s to=%s/>" % (quoteattr(name), quoteattr(str(user))))
        say("registered", state["user"], len(state["password"]))

    c.register_handler(Callback("register", MatchXPath(
        "{jabber:component:accept}iq/{%s}query" % REGISTER), register))

    def on_line(words):
        if words == ["nouser"]:
            state["nouser"] = True

    run(c, on_line)


if __name__ == "__main__":
    role = sys.argv[1]
    if role == "provider":
        provider(*sys.argv[2:7])
    else:
        gateway(*sys.argv[2:5])

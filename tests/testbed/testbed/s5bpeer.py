"""A slixmpp peer for SOCKS5 bytestream tests, driven by chat commands; it
answers each command's sender with chat messages.

    python3 -m testbed s5bpeer --jid bob@localhost --password PW [--port 5222]
        [--ca CA] [--resource R] [--lifetime S]

Returns once logged in: {"pid", "jid", "log"}. As a target it uses slixmpp's
xep_0065 plugin (every offer accepted); once a received stream closes it says
"received N SHA256". Commands (payloads are pattern(N): byte i is i % 251):
  send SID N            offers a stream through the server's proxy with the
                        plugin's handshake, writes N bytes and closes;
                        "sent N" or "send failed WHAT"
  direct SID N MODE     offers one direct stream host of its own (a small
                        SOCKS5 listener on 127.0.0.1) and, once the target
                        names it, writes N bytes; MODE "close" closes after
                        them, "reset" resets the link, "silent" never answers
                        the SOCKS5 greeting; "direct result JID",
                        "direct error CONDITION", then "direct done"
  lazy                  the next offer is answered with its first stream
                        host as used, without connecting anywhere
"""
import asyncio
import hashlib
import logging
import os
import socket
import struct
import sys
import xml.etree.ElementTree as ET

from . import require_netns, tmpdir
from .peer import client, launch, mark_ready, peer_parser

BS = "http://jabber.org/protocol/bytestreams"


def pattern(n):
    base = bytes(i % 251 for i in range(251))
    return (base * (n // 251 + 1))[:n]


def _run(a):
    from slixmpp.exceptions import IqError, IqTimeout
    from slixmpp.xmlstream.handler import Callback
    from slixmpp.xmlstream.matcher import StanzaPath

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    c = client(a.jid + ("/" + a.resource if a.resource else ""), a.password, a.ca)
    c.register_plugin("xep_0030")
    c.register_plugin("xep_0065", {"auto_accept": True})
    loop = asyncio.get_event_loop()
    st = {"boss": None, "got": bytearray(), "lazy": False}

    def say(to, text):
        c.send_message(mto=to, mbody=text, mtype="chat")

    def on_data(data):
        st["got"] += data

    def on_closed(_):
        if st["boss"] is not None:
            got = bytes(st["got"])
            say(st["boss"], "received %d %s" % (len(got), hashlib.sha256(got).hexdigest()))
        st["got"] = bytearray()

    c.add_event_handler("socks5_data", on_data)
    c.add_event_handler("socks5_closed", on_closed)

    def lazy_offer(iq):
        hosts = iq.xml.findall("{%s}query/{%s}streamhost" % (BS, BS))
        if not st["lazy"] or not hosts:
            return False
        st["lazy"] = False
        r = iq.reply()
        q = ET.SubElement(r.xml, "{%s}query" % BS)
        ET.SubElement(q, "{%s}streamhost-used" % BS, {"jid": hosts[0].get("jid")})
        r.send()
        return True

    # Ahead of the plugin's own handler while a lazy answer is asked for.
    def lazy_or_plugin(iq):
        if not lazy_offer(iq):
            asyncio.ensure_future(c["xep_0065"]._handle_streamhost_safe(iq))

    async def handle_streamhost_safe(iq):
        try:
            await c["xep_0065"]._orig_handle(iq)
        except Exception as e:  # the plugin raises its stanza errors
            from slixmpp.exceptions import XMPPError
            if isinstance(e, XMPPError):
                r = iq.reply(clear=True)
                r["type"] = "error"
                r["error"]["type"] = e.etype
                r["error"]["condition"] = e.condition
                r.send()

    p = c["xep_0065"]
    p._orig_handle = p._handle_streamhost
    p._handle_streamhost_safe = handle_streamhost_safe
    c.remove_handler("Socks5 Bytestreams")
    c.register_handler(Callback("Socks5 Bytestreams", StanzaPath("iq@type=set/socks/streamhost"),
                                lazy_or_plugin))

    async def send_proxy(to, sid, n):
        try:
            sock = await p.handshake(to, sid=sid, timeout=20)
        except (IqError, IqTimeout) as e:
            say(to, "send failed %s" % type(e).__name__)
            return
        if sock is None:
            say(to, "send failed nosock")
            return
        sock.transport.write(pattern(n))
        sock.transport.close()
        say(to, "sent %d" % n)

    async def direct(to, sid, n, mode):
        key = hashlib.sha1((sid + str(c.boundjid) + str(to)).encode()).hexdigest()
        conns = []
        arrived = asyncio.Event()

        async def serve(reader, writer):
            if mode == "silent":
                await asyncio.sleep(120)
                return
            try:
                head = await reader.readexactly(2)
                await reader.readexactly(head[1])
                writer.write(b"\x05\x00")
                req = await reader.readexactly(5)
                host = await reader.readexactly(req[4])
                port = await reader.readexactly(2)
            except asyncio.IncompleteReadError:
                return
            ok = host.decode() == key and port == b"\x00\x00"
            writer.write(b"\x05" + (b"\x00" if ok else b"\x02") + b"\x00\x03"
                         + bytes([len(host)]) + host + port)
            if not ok:
                writer.close()
                return
            conns.append(writer)
            arrived.set()
            await asyncio.sleep(120)

        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        iq = c.make_iq_set(ito=to)
        q = ET.SubElement(iq.xml, "{%s}query" % BS, {"sid": sid})
        ET.SubElement(q, "{%s}streamhost" % BS,
                      {"jid": str(c.boundjid), "host": "127.0.0.1", "port": str(port)})
        try:
            r = await iq.send(timeout=60)
            used = r.xml.find("{%s}query/{%s}streamhost-used" % (BS, BS))
            say(to, "direct result %s" % (used.get("jid") if used is not None else ""))
        except IqError as e:
            say(to, "direct error %s" % e.iq["error"]["condition"])
            server.close()
            say(to, "direct done")
            return
        except IqTimeout:
            say(to, "direct error timeout")
            server.close()
            return
        await asyncio.wait_for(arrived.wait(), 10)
        w = conns[0]
        w.write(pattern(n))
        await w.drain()
        if mode == "reset":
            s = w.get_extra_info("socket")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            w.transport.abort()
        else:
            w.close()
        server.close()
        say(to, "direct done")

    def message(m):
        if m["type"] not in ("chat", "normal"):
            return
        sender = m["from"]
        st["boss"] = sender
        parts = m["body"].split()
        if not parts:
            return
        cmd = parts[0]
        if cmd == "send":
            asyncio.ensure_future(send_proxy(sender, parts[1], int(parts[2])))
        elif cmd == "direct":
            asyncio.ensure_future(direct(sender, parts[1], int(parts[2]), parts[3]))
        elif cmd == "lazy":
            st["lazy"] = True
            say(sender, "lazy ok")
        else:
            say(sender, "hello")

    def session_start(_):
        c.send_presence()
        c.get_roster(callback=lambda *_: None)
        mark_ready(a.ready, c.boundjid)

    c.add_event_handler("session_start", session_start)
    c.add_event_handler("message", message)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", a.port))
    loop.call_later(a.lifetime, loop.stop)
    loop.run_forever()


def start(jid, password, port=5222, ca=None, resource=None, lifetime=120, owner=None,
          timeout=20.0):
    require_netns()
    d = tmpdir("s5bpeer")
    ready = os.path.join(d, "ready")
    log = os.path.join(d, "peer.log")
    cmd = ["/usr/bin/python3", "-m", "testbed.s5bpeer", "--run", "--jid", jid, "--password",
           password, "--port", str(port), "--ready", ready, "--lifetime", str(lifetime)]
    if ca:
        cmd += ["--ca", ca]
    if resource:
        cmd += ["--resource", resource]
    pid, bound = launch(cmd, ready, log, timeout, owner, "s5b peer %s" % jid)
    return {"pid": pid, "jid": bound, "log": log}


def main(argv):
    p = peer_parser("testbed s5bpeer", lifetime=120)
    p.add_argument("--resource")
    a = p.parse_args(argv)
    if a.run:
        _run(a)
        return {}
    return start(a.jid, a.password, port=a.port, ca=a.ca, resource=a.resource,
                 lifetime=a.lifetime, owner=a.owner or os.getppid())


if __name__ == "__main__":
    main(sys.argv[1:])

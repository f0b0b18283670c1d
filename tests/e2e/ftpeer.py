"""A slixmpp peer for the file-transfer tests, with its stream-initiation,
file-transfer and SOCKS5 bytestream plugins, driven by JSON lines on
standard input:

    {"cmd": "incoming", "mode": "accept" | "decline" | "hold"}
    {"cmd": "send", "to": JID, "path": P, "name": N, "size": S, "desc": D, "sid": SID}
    {"cmd": "send_direct", "to": JID, "path": P, "tail": N}  offers P and serves it
                                          as its own SOCKS5 stream host on loopback;
                                          the last N bytes (if given) a moment later
    {"cmd": "raw", "xml": X}
    {"cmd": "befriend", "jid": JID}     subscribes to JID (approves it back)

and writing one JSON object a line: {"ready": jid}; {"si_request": {...}} for
every offer; {"received": {"sid", "bytes", "sha256", "seconds"}} when an
accepted stream ends; {"sent": {"sid", "ok", "error", "seconds"}} when a
send ends; {"iq": xml} for every result or error answer it receives;
{"caps": true} once its presence with capabilities has gone out.

    python3 ftpeer.py --jid bob@localhost/peer --password PW [--port 5222]

FtPeer starts one as a process of its own and drives it.
"""
import argparse
import asyncio
import hashlib
import json
import logging
import os
import subprocess
import sys
import threading
import time
from testbed import emit  # noqa: E402


_HERE = os.path.dirname(os.path.abspath(__file__))


class FtPeer:
    def __init__(self, jid, password, port=5222):
        env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(_HERE), "testbed"))
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(_HERE, "ftpeer.py"), "--jid", jid, "--password",
             password, "--port", str(port)], env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.seen = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.jid = self.wait(lambda o: "ready" in o, 30)["ready"]

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                with self.cond:
                    self.seen.append(json.loads(line))
                    self.cond.notify_all()
        with self.cond:
            self.seen.append(None)
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.seen)

    def wait(self, pred, timeout=30, since=0):
        deadline = time.monotonic() + timeout
        i = since
        with self.cond:
            while True:
                while i < len(self.seen):
                    o = self.seen[i]
                    if o is None:
                        raise AssertionError("the peer ended: " + self.proc.stderr.read())
                    if pred(o):
                        return o
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("peer: nothing matched; last %r" % self.seen[-5:])
                self.cond.wait(left)

    def command(self, **cmd):
        since = self.mark()
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        self.wait(lambda o: o.get("done") == cmd["cmd"], since=since)
        return since

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except Exception:
            self.proc.kill()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--jid", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--port", type=int, default=5222)
    p.add_argument("--lifetime", type=int, default=250)
    a = p.parse_args()
    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)

    import slixmpp
    from slixmpp.exceptions import IqError, IqTimeout
    from slixmpp.xmlstream.handler import Callback, CoroutineCallback
    from slixmpp.xmlstream.matcher import StanzaPath
    from slixmpp.xmlstream.matcher import MatchXPath

    c = slixmpp.ClientXMPP(a.jid, a.password)
    c.add_event_handler("connection_failed", lambda *_: c.disconnect(0))
    for plugin in ("xep_0030", "xep_0115", "xep_0047", "xep_0065", "xep_0095", "xep_0096"):
        c.register_plugin(plugin)
    # The plugin registers its coroutine as a plain callback, which is never
    # awaited: offers would go unanswered.
    c.remove_handler("SI Request")
    c.register_handler(CoroutineCallback("SI Request", StanzaPath("iq@type=set/si"),
                                         c["xep_0095"]._handle_request))
    c.roster.auto_authorize = True
    c.roster.auto_subscribe = True
    loop = asyncio.get_event_loop()
    state = {"mode": "accept", "rx": None}

    class Rx:
        def __init__(self, sid, size):
            self.sid, self.size, self.n = sid, size, 0
            self.h = hashlib.sha256()
            self.t0 = time.monotonic()
            self.done = False

        def finish(self):
            if not self.done:
                self.done = True
                emit({"received": {"sid": self.sid, "bytes": self.n,
                                   "sha256": self.h.hexdigest(),
                                   "seconds": time.monotonic() - self.t0}})

    def on_data(data):
        rx = state["rx"]
        if rx is None:
            return
        rx.n += len(data)
        rx.h.update(data)

    def on_closed(_exc):
        rx = state["rx"]
        if rx is not None:
            rx.finish()
            state["rx"] = None

    async def on_si(iq):
        f = iq["si"]["file"]
        sid = iq["si"]["id"]
        emit({"si_request": {"from": str(iq["from"]), "sid": sid, "name": f["name"],
                             "size": int(f["size"] or 0)}})
        if state["mode"] == "decline":
            await c["xep_0095"].decline(iq["from"], sid)
        elif state["mode"] == "accept":
            state["rx"] = Rx(sid, int(f["size"] or 0))
            await c["xep_0095"].accept(iq["from"], sid)

    async def send(cmd):
        sid = cmd.get("sid") or ("s%d" % int(time.monotonic() * 1000))
        t0 = time.monotonic()
        try:
            data_path = cmd["path"]
            size = cmd.get("size")
            if size is None:
                import os
                size = os.path.getsize(data_path)
            await c["xep_0096"].request_file_transfer(
                cmd["to"], sid=sid, name=cmd.get("name") or data_path.rsplit("/", 1)[-1],
                size=size, desc=cmd.get("desc"), timeout=60,
                # The plugin's own default list trips over its form code.
                methods=[{"value": "http://jabber.org/protocol/bytestreams"}])
            sock = await c["xep_0065"].handshake(cmd["to"], sid=sid, timeout=60)
            if sock is None:
                raise RuntimeError("no bytestream")
            with open(data_path, "rb") as src:
                while True:
                    chunk = src.read(65536)
                    if not chunk:
                        break
                    await sock.write(chunk)
            # Let the proxy relay what is queued before the close.
            while sock.transport.get_write_buffer_size():
                await asyncio.sleep(0.005)
            sock.transport.close()
            emit({"sent": {"sid": sid, "ok": True, "seconds": time.monotonic() - t0}})
        except IqError as e:
            emit({"sent": {"sid": sid, "ok": False, "error": str(e.iq.xml and
                                                            slixmpp.xmlstream.tostring(e.iq.xml))}})
        except (IqTimeout, Exception) as e:  # noqa: B902 -- reported, the test decides
            emit({"sent": {"sid": sid, "ok": False, "error": type(e).__name__ + ": " + str(e.args)}})

    async def send_direct(cmd):
        # A stream host of our own: the target connects here, no proxy between.
        sid = "d%d" % int(time.monotonic() * 1000)
        path, to = cmd["path"], cmd["to"]
        size = os.path.getsize(path)
        used = asyncio.Event()
        done = asyncio.Event()
        want = hashlib.sha1((sid + str(c.boundjid) + to).encode()).hexdigest()
        t = {}

        async def serve(reader, writer):
            try:
                ver, n = await reader.readexactly(2)
                await reader.readexactly(n)
                writer.write(b"\x05\x00")
                head = await reader.readexactly(5)
                name = await reader.readexactly(head[4])
                port = await reader.readexactly(2)
                if head[3] != 3 or name.decode() != want:
                    writer.close()
                    return
                writer.write(b"\x05\x00\x00\x03" + bytes([len(name)]) + name + port)
                await writer.drain()
                await used.wait()
                t["t0"] = time.monotonic()
                tail = int(cmd.get("tail") or 0)
                with open(path, "rb") as src:
                    left = size - tail
                    while left > 0:
                        chunk = src.read(min(left, 1 << 20))
                        if not chunk:
                            break
                        left -= len(chunk)
                        writer.write(chunk)
                        await writer.drain()
                    if tail:
                        # The receiver has taken the rest by then: the tail
                        # arrives as a read of its own.
                        await asyncio.sleep(0.3)
                        writer.write(src.read(tail))
                        await writer.drain()
                writer.close()
                await writer.wait_closed()
            finally:
                done.set()

        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        try:
            await c["xep_0096"].request_file_transfer(
                to, sid=sid, name=path.rsplit("/", 1)[-1], size=size, timeout=60,
                methods=[{"value": "http://jabber.org/protocol/bytestreams"}])
            iq = c.Iq()
            iq["to"] = to
            iq["type"] = "set"
            iq["socks"]["sid"] = sid
            iq["socks"].add_streamhost(str(c.boundjid), "127.0.0.1", str(port))
            await iq.send(timeout=60)
            used.set()
            await done.wait()
            emit({"sent": {"sid": sid, "ok": True, "seconds": time.monotonic() - t.get("t0", 0)}})
        except Exception as e:  # noqa: B902 -- reported, the caller decides
            emit({"sent": {"sid": sid, "ok": False, "error": type(e).__name__ + ": " + str(e.args)}})
        finally:
            server.close()

    def on_input():
        line = sys.stdin.readline()
        if not line:
            c.disconnect()
            return
        cmd = json.loads(line)
        if cmd["cmd"] == "incoming":
            state["mode"] = cmd["mode"]
        elif cmd["cmd"] == "send":
            asyncio.ensure_future(send(cmd))
        elif cmd["cmd"] == "send_direct":
            asyncio.ensure_future(send_direct(cmd))
        elif cmd["cmd"] == "raw":
            c.send_raw(cmd["xml"])
        elif cmd["cmd"] == "befriend":
            c.send_presence(pto=cmd["jid"], ptype="subscribe")
        emit({"done": cmd["cmd"]})

    async def session_start(_):
        await c.get_roster()
        # The capabilities hash is ready only after the session has started:
        # the presence that carries it goes a moment later.
        await asyncio.sleep(0.5)
        await c["xep_0115"].update_caps()
        c.send_presence()
        loop.add_reader(sys.stdin.fileno(), on_input)
        emit({"ready": str(c.boundjid)})

    def answer(iq):
        if iq["type"] in ("result", "error"):
            emit({"iq": str(iq)})

    c.register_handler(Callback("answers", MatchXPath("{jabber:client}iq"), answer))
    c.add_event_handler("si_request", on_si)
    c.add_event_handler("socks5_data", on_data)
    c.add_event_handler("socks5_closed", on_closed)
    c.add_event_handler("session_start", session_start)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", a.port))
    loop.call_later(a.lifetime, loop.stop)
    loop.run_forever()


if __name__ == "__main__":
    main()

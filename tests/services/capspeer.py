"""A slixmpp peer for the capabilities and metacontacts tests.

    capspeer.py caps --jid J --password P --ca CA
        logs in, sends its presence, announces entity capabilities
        (update_caps) and prints {"jid", "node", "ver"}; runs until stdin
        closes or 60 s pass.
    capspeer.py storage-set --jid J --password P --ca CA --xml STORAGE
        writes STORAGE into private XML storage, prints {"ok"} and exits.
    capspeer.py storage-get --jid J --password P --ca CA
        reads the "storage:metacontacts" element and prints {"ok", "meta":
        [{attributes}...]}, then exits.

Run by Debian's /usr/bin/python3 with tests/testbed on PYTHONPATH, inside
the private namespace.
"""
import argparse
import asyncio
import json
import sys
import xml.etree.ElementTree as ET

from testbed.peer import client

PRIVATE = "jabber:iq:private"
META = "storage:metacontacts"


def say(obj):
    print(json.dumps(obj), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["caps", "storage-set", "storage-get"])
    p.add_argument("--jid", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--ca")
    p.add_argument("--xml")
    a = p.parse_args()

    c = client(a.jid, a.password, a.ca)
    for plugin in ("xep_0030", "xep_0115", "xep_0199"):
        c.register_plugin(plugin)
    loop = asyncio.get_event_loop()

    async def private(kind, payload):
        iq = c.make_iq_get() if kind == "get" else c.make_iq_set()
        q = ET.Element("{%s}query" % PRIVATE)
        q.append(payload)
        iq.append(q)
        return await iq.send(timeout=10)

    async def session_start(_):
        try:
            if a.mode == "caps":
                c.send_presence()
                await c.get_roster()
                await c["xep_0115"].update_caps()
                # update_caps broadcasts only once the session counts as
                # started, which can come later: the server must hold a
                # presence with the caps for its probes.
                c.send_presence()
                ver = await c["xep_0115"].get_verstring(c.boundjid.full)
                say({"jid": c.boundjid.full, "node": c["xep_0115"].caps_node, "ver": ver})
                loop.add_reader(sys.stdin, lambda: sys.stdin.read() or c.disconnect(0))
                return
            if a.mode == "storage-set":
                await private("set", ET.fromstring(a.xml))
                say({"ok": True})
            else:
                r = await private("get", ET.Element("{%s}storage" % META))
                st = r.xml.find("{%s}query/{%s}storage" % (PRIVATE, META))
                metas = [] if st is None else [dict(m.attrib) for m in st.findall("{%s}meta" % META)]
                say({"ok": True, "meta": metas})
        except Exception as e:  # noqa: BLE001 - the test reads the outcome
            say({"ok": False, "error": repr(e)})
        c.disconnect(0)

    c.add_event_handler("session_start", session_start)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", 5222))
    loop.call_later(60, loop.stop)
    loop.run_forever()


if __name__ == "__main__":
    main()

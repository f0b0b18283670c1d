# A slixmpp peer for the vCard and avatar tests: logs in, publishes a vCard
# whose photo is the given file, announces the photo's SHA-1 in its presence
# (XEP-0153), accepts every subscription and writes READY once all that is done.
#   /usr/bin/python3 avatarpeer.py JID PASSWORD CA PHOTO READY
import asyncio
import hashlib
import logging
import os
import sys
import xml.etree.ElementTree as ET

from testbed.peer import client


def main(jid, password, ca, photo_file, ready):
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    photo = open(photo_file, "rb").read()
    c = client(jid, password, ca)
    c.register_plugin("xep_0054")
    # Subscriptions are answered here, with a presence that carries the hash:
    # slixmpp's own answer would send its last presence, which has none.
    c.roster.auto_authorize = False
    c.roster.auto_subscribe = False
    loop = asyncio.get_event_loop()

    def presence(to=None):
        p = c.make_presence(pto=to)
        x = ET.Element("{vcard-temp:x:update}x")
        ET.SubElement(x, "{vcard-temp:x:update}photo").text = hashlib.sha1(photo).hexdigest()
        p.append(x)
        p.send()

    async def session_start(_):
        vcard = c["xep_0054"].make_vcard()
        vcard["FN"] = "Romeo Montague"
        vcard["PHOTO"]["TYPE"] = "image/png"
        vcard["PHOTO"]["BINVAL"] = photo
        await c["xep_0054"].publish_vcard(vcard=vcard, timeout=10)
        c.get_roster(callback=lambda *_: None)
        presence()
        with open(ready + ".tmp", "w") as f:
            f.write(str(c.boundjid))
        os.rename(ready + ".tmp", ready)

    def subscribe(p):
        c.send_presence(pto=p["from"].bare, ptype="subscribed")
        presence(p["from"].bare)

    c.add_event_handler("session_start", session_start)
    c.add_event_handler("presence_subscribe", subscribe)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", 5222))
    loop.call_later(120, loop.stop)
    loop.run_forever()


if __name__ == "__main__":
    main(*sys.argv[1:6])

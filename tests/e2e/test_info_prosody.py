"""Contact information, avatars and the SMS credit through the stand-in against
a real Prosody: romeo (a slixmpp peer, infopeer.py) publishes a vCard with a
photo and announces its hash; the provider's photo contact, its SMS service
and a stranger who forges their answers are slixmpp components
(infocomponent.py).

- the provider's photo is taken from the contact that was asked, not from the
  stranger who answered first with the same id, and cached under its hash;
- the SMS credit and its push come from the service alone;
- romeo's picture reaches the interface as a squared PNG and is cached under
  its SHA-1; more presences with the same hash fetch nothing more;
- after a restart of the back end both pictures are shown with no fetch;
- infoGet gives romeo's card as a map, and an error for a user without one;
- avatarPublish reaches every logged-in account (romeo reads both cards and
  sees the new hash in alice's presence);
- infoPublish keeps the photo, as romeo reads back;
- 2,000 presences of romeo with new hashes make one vCard fetch at a time,
  not 2,000 fetches.

The cases build on each other in name order (one server, one caches folder).
"""
import base64
import hashlib
import json
import os
import re
import struct
import tempfile
import zlib

from e2ecase import SETTLE, Child, LoginCase, main
from testbed import backend, prosody, stop

USERS = {"alice": "alice-Pw-91", "bob": "bob-Pw-92", "romeo": "romeo-Pw-93",
         "juliet": "juliet-Pw-94"}
SECRET = "comp-Secret-95"
HERE = os.path.dirname(os.path.abspath(__file__))
ALICE = "info-alice"
BOB = "info-bob"


def png(width, height, rgba):
    raw = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:16]
    return struct.unpack(">II", data[16:24])


def data_of(value):
    return base64.b64decode(value["bytes"]) if isinstance(value, dict) else b""


def write_roster(info, user, jids):
    """Prosody's roster store of ``user``: "both" with each of ``jids``."""
    d = os.path.join(info["dir"], "data", info["domain"].replace(".", "%2e"), "roster")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, user + ".dat"), "w") as f:
        f.write("return {\n\t[false] = { [\"version\"] = 1; };\n")
        for j in jids:
            f.write('\t["%s"] = { ["subscription"] = "both"; ["groups"] = {}; };\n' % j)
        f.write("};\n")


class Lines(Child):
    """A child process that writes JSON lines (or plain words), read by a thread."""

    timeout = 20

    def parse(self, line):
        try:
            return json.loads(line)
        except ValueError:
            return {"event": line}


class Info(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tovi-info-")
        cls.caches = os.path.join(cls.tmp, "caches")
        os.makedirs(cls.caches)
        cls.server = prosody.start(
            users=USERS, modules=["vcard"], trust=True,
            components={"photo.localhost": SECRET, "sms.localhost": SECRET,
                        "evil.localhost": SECRET})
        write_roster(cls.server, "alice", ["romeo@localhost", "juliet@localhost",
                                           "photo.localhost"])
        write_roster(cls.server, "romeo", ["alice@localhost", "bob@localhost"])
        write_roster(cls.server, "bob", ["romeo@localhost"])
        write_roster(cls.server, "juliet", ["alice@localhost"])
        cls.files = {}
        for name, (w, h, rgba) in {"real": (50, 50, (255, 0, 0, 255)),
                                   "forged": (30, 30, (0, 255, 0, 255)),
                                   "romeo": (120, 60, (0, 0, 255, 255)),
                                   "own": (200, 100, (255, 255, 0, 255))}.items():
            data = png(w, h, rgba)
            path = os.path.join(cls.tmp, name + ".png")
            with open(path, "wb") as f:
                f.write(data)
            cls.files[name] = (path, data)
        cls.components = Lines(["/usr/bin/python3", os.path.join(HERE, "infocomponent.py"),
                                "photo.localhost", "sms.localhost", "evil.localhost", SECRET,
                                str(cls.server["component_port"]), cls.files["real"][0],
                                cls.files["forged"][0]])
        cls.components.wait(lambda e: e["event"] == "ready")
        cls.start_romeo(publish=True)
        cls.start()

    @classmethod
    def start_romeo(cls, publish=False):
        cls.romeo = Lines(["/usr/bin/python3", os.path.join(HERE, "infopeer.py"), "--jid",
                           "romeo@localhost", "--password", USERS["romeo"], "--port",
                           str(cls.server["port"])])
        cls.romeo.wait(lambda e: e["event"] == "ready", 30)
        if publish:
            cls.romeo.send("publish Romeo_Montague " + cls.files["romeo"][0])
            cls.romeo.wait(lambda e: e["event"] == "published")
        cls.romeo.send("presence " + hashlib.sha1(cls.files["romeo"][1]).hexdigest())

    @classmethod
    def start(cls):
        cls.start_backend()
        cls.backend.request("setCachesFolder", ("pathname", cls.caches))
        for uuid, user in ((ALICE, "alice"), (BOB, "bob")):
            cls.secret_texts.update(backend.secrets(user, "localhost", USERS[user]))
            cls.backend.set_account(uuid, user + "@localhost", "127.0.0.1", USERS[user],
                                    "desk", True)
        cls.backend.login(ALICE)

    @classmethod
    def tearDownClass(cls):
        cls.romeo.close()
        cls.components.close()
        problems = cls.stop_backend()
        stop(cls.server["pid"])
        assert not problems, problems

    # --- helpers ------------------------------------------------------------

    def ask(self, call, *args):
        since = self.backend.request(call, *args)
        reply = self.backend.wait(lambda e: e.get("kind") == "reply"
                                  and e.get("method") == call + "_ret", since=since,
                                  what="the answer of " + call)
        return backend.args_of(reply).get("ret")

    def entry(self, address):
        """The notify_rosterEntryAdded of the account's entry of ``address``."""
        ev = self.backend.wait(
            lambda e: e.get("method") == "notify_rosterEntryAdded"
            and backend.args_of(e)["entry_props"].get("address") == address,
            timeout=30, what="the entry of " + address)
        return backend.args_of(ev)

    def avatars(self, entry_id, since=0):
        return [data_of(a["data"]) for a in
                self.backend.notifies("notify_avatarChanged", since, entry_id=entry_id)]

    @staticmethod
    def vcard_gets_in(xml, to):
        return ("vcard-temp" in xml and re.search(r"type=.get.", xml)
                and re.search(r"to=.%s." % re.escape(to), xml))

    def vcard_gets(self, uuid, to, since=0):
        """vCard requests the account sent to ``to``."""
        return [a["xml"] for a in self.backend.notifies("notify_accountXmlIO", since,
                                                        accountUUID=uuid)
                if a["inbound"] is False and self.vcard_gets_in(a["xml"], to)]

    def wait_avatar(self, entry_id, since=0, timeout=30):
        self.backend.wait_notify("notify_avatarChanged", since=since, entry_id=entry_id,
                                 timeout=timeout)
        self.backend.settle(1.0)
        return self.avatars(entry_id, since)

    # --- cases --------------------------------------------------------------

    def test_a_provider_photo_from_the_asked_contact(self):
        b = self.backend
        photo = self.entry("photo.localhost")["entry_id"]
        shown = self.wait_avatar(photo)
        self.assertEqual([png_size(d) for d in shown], [(50, 50)], "the real photo only")
        asked = [e for e in self.components.drain() if e["event"] == "photo-asked"]
        self.assertEqual(len(asked), 1, asked)
        self.assertEqual(asked[0]["to"], "photo.localhost/camera")
        # The stranger's answer came first and was ignored.
        inbound = "".join(a["xml"] for a in b.notifies("notify_accountXmlIO", accountUUID=ALICE)
                          if a["inbound"])
        self.assertRegex(inbound, r"from=.evil\.localhost.[^>]*>\s*<query xmlns=.tovi:photo")
        crc = "%08X" % (zlib.crc32(self.files["real"][1]) & 0xFFFFFFFF)
        with open(os.path.join(self.caches, "Cached Avatars-" + ALICE, crc), "rb") as f:
            self.assertEqual(f.read(), self.files["real"][1])

    def test_b_sms_credit_from_the_service_only(self):
        b = self.backend
        b.wait_notify("notify_smsCreditUpdated", accountUUID=ALICE, credit=13, timeout=30)
        b.settle(SETTLE)
        got = [(a["credit"], a["free_msgs"], a["total_sent_this_month"])
               for a in b.notifies("notify_smsCreditUpdated", accountUUID=ALICE)]
        self.assertEqual(got, [(12, 3, 40), (13, -1, -1)])
        asked = [e for e in self.components.drain() if e["event"] == "credit-asked"]
        self.assertEqual(len(asked), 1, asked)

    def test_c_vcard_avatar_cached_under_its_hash(self):
        romeo = self.entry("romeo@localhost")["entry_id"]
        shown = self.wait_avatar(romeo)
        self.assertEqual([png_size(d) for d in shown], [(64, 64)])
        sha1 = hashlib.sha1(self.files["romeo"][1]).hexdigest()
        with open(os.path.join(self.caches, "Cached Avatars-" + ALICE, sha1), "rb") as f:
            self.assertEqual(f.read(), self.files["romeo"][1])
        self.assertTrue(os.path.exists(os.path.join(self.caches, "vCards-" + ALICE,
                                                    "romeo_at_localhost.xml")))
        # More presences with the same hash fetch nothing more.
        since = self.backend.mark()
        self.romeo.send("presence " + sha1)
        self.romeo.send("presence " + sha1)
        self.backend.wait(lambda e: e.get("method") == "notify_accountXmlIO"
                          and backend.args_of(e)["inbound"] and "romeo@localhost/peer"
                          in backend.args_of(e)["xml"], since=since)
        self.backend.settle(1.5)
        self.assertEqual(len(self.vcard_gets(ALICE, "romeo@localhost")), 1)
        self.assertEqual(self.avatars(romeo, since), [])

    def test_d_restart_shows_cached_pictures_without_fetching(self):
        cls = type(self)
        # Romeo is away over the restart: only the hash maps of the last run
        # can bring his picture back.
        cls.romeo.close()
        self.backend.wait_notify("notify_presenceUpdated", show="Offline",
                                 entry_id=self.entry("romeo@localhost")["entry_id"])
        self.backend.logout(ALICE)
        problems = cls.stop_backend()
        self.assertEqual(problems, [])
        self.components.drain()
        before = len(self.components.seen)
        cls.start()
        romeo = self.entry("romeo@localhost")["entry_id"]
        photo = self.entry("photo.localhost")["entry_id"]
        self.assertEqual([png_size(d) for d in self.wait_avatar(romeo)], [(64, 64)])
        self.assertEqual([png_size(d) for d in self.wait_avatar(photo)], [(50, 50)])
        self.backend.settle(2.0)
        self.assertEqual(self.vcard_gets(ALICE, "romeo@localhost"), [])
        asked = [e for e in self.components.drain()[before:] if e["event"] == "photo-asked"]
        self.assertEqual(asked, [])
        cls.start_romeo()

    def test_e_info_get(self):
        romeo = self.entry("romeo@localhost")["contact_id"]
        juliet = self.entry("juliet@localhost")["contact_id"]
        tid = self.ask("infoGet", ("contact_id", romeo))
        info = self.backend.wait_notify("notify_infoReady", trans_id=tid)["info"]
        self.assertEqual(info["fullname"], "Romeo_Montague")
        self.assertEqual(info["email"] if "email" in info else None, None)
        tid2 = self.ask("infoGet", ("contact_id", juliet))
        self.assertNotEqual(tid, tid2)
        err = self.backend.wait_notify("notify_infoError", trans_id=tid2)
        self.assertTrue(err["message"], err)
        self.assertEqual(self.ask("infoGet", ("contact_id", 4711)), -1)

    def test_f_avatar_publish_reaches_every_account(self):
        b = self.backend
        b.login(BOB)
        b.settle(1.0)  # the own cards are fetched after each login
        since = b.mark()
        mark = len(self.romeo.drain())
        data = self.files["own"][1]
        b.request("avatarPublish", ("type", "PNG"),
                  ("data", {"bytes": base64.b64encode(data).decode()}))
        own = {}
        for uuid in (ALICE, BOB):
            a = b.wait_notify("notify_selfAvatarChanged", since=since, accountUUID=uuid)
            self.assertEqual(a["type"], "PNG")
            own[uuid] = data_of(a["data"])
            self.assertEqual(png_size(own[uuid]), (96, 48))
        sha1 = hashlib.sha1(own[ALICE]).hexdigest()
        self.romeo.wait(lambda e: e["event"] == "presence" and e["from"].startswith(
            "alice@localhost/") and e["photo"] == sha1, since=mark)
        for user, uuid in (("alice", ALICE), ("bob", BOB)):
            self.romeo.send("getvcard %s@localhost" % user)
            card = self.romeo.wait(lambda e: e["event"] == "vcard"
                                   and e["jid"] == user + "@localhost", since=mark)
            self.assertEqual(base64.b64decode(card["photo"]), own[uuid], user)
        type(self).own_photo = own[ALICE]

    def test_g_info_publish_keeps_the_photo(self):
        mark = len(self.romeo.drain())
        tid = self.ask("infoPublish", ("accountUUID", ALICE),
                       ("info", {"fullname": "Alice Liddell", "locality": "Wonderland"}))
        self.backend.wait_notify("notify_infoPublished", trans_id=tid)
        self.romeo.send("getvcard alice@localhost")
        card = self.romeo.wait(lambda e: e["event"] == "vcard", since=mark)
        self.assertEqual((card["fn"], card["locality"]), ("Alice Liddell", "Wonderland"))
        self.assertEqual(base64.b64decode(card["photo"]), self.own_photo)
        self.assertEqual(self.ask("infoPublish", ("accountUUID", "nobody"),
                                  ("info", {"fullname": "x"})), -1)

    def test_h_presence_flood_fetches_boundedly(self):
        b = self.backend
        romeo = self.entry("romeo@localhost")["entry_id"]
        since = b.mark()
        mark = len(self.romeo.drain())
        sha1 = hashlib.sha1(self.files["romeo"][1]).hexdigest()
        self.romeo.send("flood 2000 " + sha1)
        self.romeo.wait(lambda e: e["event"] == "flooded", since=mark)
        b.wait(lambda e: e.get("method") == "notify_accountXmlIO"
               and backend.args_of(e)["inbound"] and sha1 in backend.args_of(e)["xml"],
               since=since, timeout=60, what="the last presence of the flood")
        b.settle(1.5)
        # One fetch out at a time: the next goes only after the answer, for
        # the hash announced last, so the count follows the round trips during
        # the flood, not the presences.
        out, gets = set(), 0
        for a in b.notifies("notify_accountXmlIO", since, accountUUID=ALICE):
            ident = re.search(r"id=.([^'\"]+)", a["xml"])
            if a["inbound"] is False and self.vcard_gets_in(a["xml"], "romeo@localhost"):
                gets += 1
                out.add(ident.group(1))
                self.assertEqual(len(out), 1, "two vCard fetches of romeo out at once")
            elif a["inbound"] and ident:
                out.discard(ident.group(1))
        self.assertGreaterEqual(gets, 1)
        self.assertLess(gets, 500)
        # The card's picture stays his (the made-up hashes match nothing).
        for shown in self.avatars(romeo, since):
            self.assertEqual(png_size(shown), (64, 64))


if __name__ == "__main__":
    main()

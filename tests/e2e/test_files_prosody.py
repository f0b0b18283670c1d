"""File transfer through the stand-in against a real Prosody with its SOCKS5
bytestream proxy and a slixmpp peer (stream initiation, file transfer and
bytestream plugins): files both ways checked by SHA-256 with progress up to
the total; empty files; the peer declining; an incoming offer cancelled (the
peer gets 403); hand-built bad offers and their 400 answers; hostile offered
names shown cleaned with nothing written but the destination; a source file
that shrinks while it is sent; a destination disk that fills up.
"""
import errno
import os
import subprocess
import tempfile
import time

from e2ecase import SETTLE, LoginCase, main
from ftpeer import FtPeer
from testbed import prosody, sha256, stop

USERS = {"alice": "alice-Pw-31", "bob": "bob-Pw-32"}
FT_NS = "http://jabber.org/protocol/si/profile/file-transfer"


def offer(to, iq_id, sid, name='x.bin', size='10', methods=("http://jabber.org/protocol/bytestreams",),
          field_type="list-single"):
    opts = "".join("<option><value>%s</value></option>" % m for m in methods)
    name_attr = "" if name is None else " name='%s'" % name
    return ("<iq type='set' to='%s' id='%s'><si xmlns='http://jabber.org/protocol/si' id='%s' "
            "profile='%s'><file xmlns='%s'%s size='%s'/>"
            "<feature xmlns='http://jabber.org/protocol/feature-neg'>"
            "<x xmlns='jabber:x:data' type='form'><field var='stream-method' type='%s'>%s"
            "</field></x></feature></si></iq>" % (to, iq_id, sid, FT_NS, FT_NS, name_attr, size,
                                                  field_type, opts))


class Files(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.server = prosody.start(users=USERS, trust=True, proxy65=5299)
        cls.tmp = tempfile.mkdtemp(prefix="tovi-files-")
        # alice and bob see each other's presence: a slixmpp alice approves
        # bob's request and asks back, then leaves the account to the back end.
        setup = FtPeer("alice@localhost/setup", USERS["alice"])
        cls.bob = FtPeer("bob@localhost/peer", USERS["bob"])
        cls.bob.command(cmd="befriend", jid="alice@localhost")
        time.sleep(1.5)
        setup.close()
        cls.start_backend()
        cls.uuid = cls.account("alice@localhost", "127.0.0.1", USERS["alice"], "tovi", True)
        since = cls.backend.mark()
        cls.backend.login(cls.uuid)
        b = cls.backend
        cls.entry = b.wait_notify("notify_rosterEntryAdded", since=since)["entry_id"]
        b.wait(lambda e: e.get("kind") == "notify"
               and e["method"] == "notify_rosterEntryResourceCapabilitiesChanged"
               and FT_NS in (dict(e["args"]).get("features") or []), since=since,
               what="the peer's file-transfer feature")
        cls.alice = "alice@localhost/tovi"

    @classmethod
    def tearDownClass(cls):
        cls.bob.close()
        problems = cls.stop_backend()
        stop(cls.server["pid"])
        assert not problems, problems

    def make_file(self, name, size):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def file_events(self, file_id, since):
        return [(e["method"], dict(e["args"])) for e in self.backend.notify_events(since)
                if e["method"].startswith("notify_file") and dict(e["args"])["file_id"] == file_id]

    def assertFinished(self, file_id, since, size):
        b = self.backend
        b.wait_notify("notify_fileFinished", since=since, file_id=file_id, timeout=60)
        b.settle(SETTLE)
        evs = self.file_events(file_id, since)
        self.assertEqual([m for m, _ in evs if m == "notify_fileError"], [], evs)
        progress = [a for m, a in evs if m == "notify_fileProgress"]
        self.assertTrue(progress, evs)
        ats = [a["progressAt"] for a in progress]
        self.assertEqual(ats, sorted(ats), "progress only rises")
        self.assertEqual(ats[-1], size)
        self.assertTrue(all(a["progressTotal"] == size and a["status"] == "" for a in progress))
        self.assertEqual(sum(a["sent"] for a in progress), size, "the steps add up to the total")
        self.assertEqual(evs[-1][0], "notify_fileFinished")
        # After the end the record has no handler.
        self.assertEqual(self.call("fileGetProps", ("file_id", file_id)), {})
        return evs

    def send_to_peer(self, path, desc=""):
        since = self.backend.mark()
        peer_since = self.bob.mark()
        file_id = self.call("fileStart", ("entry_id", self.entry), ("filesrc", path),
                            ("desc", desc))
        self.assertGreaterEqual(file_id, 0)
        return file_id, since, peer_since

    # --- cases --------------------------------------------------------------

    def test_a_send_to_peer(self):
        self.bob.command(cmd="incoming", mode="accept")
        for name, size in (("send.bin", 3 * 1024 * 1024 + 17), ("empty.bin", 0)):
            with self.subTest(name=name):
                path = self.make_file(name, size)
                file_id, since, peer_since = self.send_to_peer(path, "for bob")
                req = self.bob.wait(lambda o: "si_request" in o, since=peer_since)["si_request"]
                self.assertEqual((req["name"], req["size"], req["from"]), (name, size, self.alice))
                self.backend.wait_notify("notify_fileAccepted", since=since, file_id=file_id)
                got = self.bob.wait(lambda o: "received" in o, since=peer_since,
                                    timeout=60)["received"]
                self.assertEqual((got["bytes"], got["sha256"]), (size, sha256(path)))
                self.assertFinished(file_id, since, size)

    def test_b_receive_from_peer(self):
        for name, size in (("recv.bin", 2 * 1024 * 1024 + 5), ("recv-empty.bin", 0)):
            with self.subTest(name=name):
                path = self.make_file("src-" + name, size)
                since = self.backend.mark()
                peer_since = self.bob.command(cmd="send", to=self.alice, path=path, name=name,
                                              desc="from bob")
                inc = self.backend.wait_notify("notify_fileIncoming", since=since)
                file_id = inc["file_id"]
                props = self.call("fileGetProps", ("file_id", file_id))
                self.assertEqual(props, {"entry_id": self.entry, "accountUUID": self.uuid,
                                         "filename": name, "size": size, "desc": "from bob"})
                dest = os.path.join(self.tmp, "got-" + name)
                self.backend.request("fileAccept", ("file_id", file_id), ("filedest", dest))
                sent = self.bob.wait(lambda o: "sent" in o, since=peer_since, timeout=60)["sent"]
                # With nothing to carry this side is done once the stream is
                # up, and closes it before the sender activates it.
                if size:
                    self.assertTrue(sent["ok"], sent)
                self.assertFinished(file_id, since, size)
                self.assertEqual(sha256(dest), sha256(path))

    def test_c_peer_declines(self):
        self.bob.command(cmd="incoming", mode="decline")
        path = self.make_file("declined.bin", 1000)
        file_id, since, _ = self.send_to_peer(path)
        err = self.backend.wait_notify("notify_fileError", since=since, file_id=file_id)
        self.assertEqual(err["message"], "Rejected by peer")
        self.backend.settle(SETTLE)
        self.assertEqual([m for m, _ in self.file_events(file_id, since)], ["notify_fileError"])
        self.assertEqual(self.call("fileGetProps", ("file_id", file_id)), {})
        self.bob.command(cmd="incoming", mode="accept")

    def test_d_cancel_incoming_offer(self):
        path = self.make_file("cancelled.bin", 1000)
        since = self.backend.mark()
        peer_since = self.bob.command(cmd="send", to=self.alice, path=path)
        file_id = self.backend.wait_notify("notify_fileIncoming", since=since)["file_id"]
        self.backend.request("fileCancel", ("file_id", file_id))
        sent = self.bob.wait(lambda o: "sent" in o, since=peer_since)["sent"]
        self.assertFalse(sent["ok"])
        err = sent["error"].replace('"', "'")
        self.assertIn("code='403'", err)
        self.assertIn("Declined", err)
        self.assertIn("<forbidden", err)
        self.backend.settle(SETTLE)
        self.assertEqual(self.file_events(file_id, since), [("notify_fileIncoming",
                                                             {"file_id": file_id})])
        self.assertEqual(self.call("fileGetProps", ("file_id", file_id)), {})

    def test_e_bad_offers(self):
        cases = [
            ("empty name", dict(name=""), "Bad file name"),
            ("no name", dict(name=None), "Bad file name"),
            ("size not a number", dict(size="12x"), "Bad file size"),
            ("negative size", dict(size="-5"), "Bad file size"),
            ("no bytestreams", dict(methods=("http://jabber.org/protocol/ibb",)),
             "No valid stream types"),
            ("not list-single", dict(field_type="list-multi"), "No valid stream types"),
        ]
        since = self.backend.mark()
        for i, (row, kw, text) in enumerate(cases):
            with self.subTest(row=row):
                peer_since = self.bob.command(
                    cmd="raw", xml=offer(self.alice, "bad%d" % i, "sid-bad%d" % i, **kw))
                ans = self.bob.wait(lambda o: "iq" in o and "bad%d" % i in o["iq"],
                                    since=peer_since)["iq"].replace('"', "'")
                self.assertIn("type='error'", ans)
                self.assertIn("code='400'", ans)
                self.assertIn("type='modify'", ans)
                self.assertIn("<bad-request", ans)
                self.assertIn(">%s<" % text, ans)
        # A second offer with a stream id still waiting is refused; the first stays.
        peer_since = self.bob.command(cmd="raw", xml=offer(self.alice, "dup1", "sid-dup"))
        first = self.backend.wait_notify("notify_fileIncoming", since=since)["file_id"]
        self.bob.command(cmd="raw", xml=offer(self.alice, "dup2", "sid-dup"))
        ans = self.bob.wait(lambda o: "iq" in o and "dup2" in o["iq"], since=peer_since)["iq"]
        self.assertIn(">SID in use<", ans)
        self.backend.settle(SETTLE)
        self.assertEqual(len(self.backend.notifies("notify_fileIncoming", since)), 1)
        self.backend.request("fileCancel", ("file_id", first))
        ans = self.bob.wait(lambda o: "iq" in o and "dup1" in o["iq"], since=peer_since)["iq"]
        self.assertIn("Declined", ans)

    def test_f_hostile_names(self):
        long_name = "n" * 296 + ".bin"
        # XML carries no C0 control but tab, line feed and carriage return,
        # and turns those into spaces inside an attribute: DEL is the control
        # character that reaches us (the rest are covered in-process).
        rows = [("../x/a\x7f.bin", "a_.bin"), ("..", "unnamed"),
                (long_name, "n" * 251 + ".bin")]
        before = set(os.listdir(self.tmp))
        for i, (offered, shown) in enumerate(rows):
            with self.subTest(offered=offered[:20]):
                path = self.make_file("hostile%d" % i, 300)
                before.add("hostile%d" % i)
                since = self.backend.mark()
                peer_since = self.bob.command(cmd="send", to=self.alice, path=path, name=offered)
                file_id = self.backend.wait_notify("notify_fileIncoming", since=since)["file_id"]
                props = self.call("fileGetProps", ("file_id", file_id))
                self.assertEqual(props["filename"], shown)
                self.assertLessEqual(len(props["filename"].encode()), 255)
                dest = os.path.join(self.tmp, "dest%d" % i)
                self.backend.request("fileAccept", ("file_id", file_id), ("filedest", dest))
                self.bob.wait(lambda o: "sent" in o, since=peer_since, timeout=60)
                self.assertFinished(file_id, since, 300)
                self.assertEqual(sha256(dest), sha256(path))
                before.add("dest%d" % i)
        self.assertEqual(set(os.listdir(self.tmp)), before, "only the destinations are new")
        for d in ("/x", "/tmp/x", os.path.join(os.getcwd(), "x")):
            self.assertFalse(os.path.exists(os.path.join(d, "a\x7f.bin")))

    def test_g_source_shrinks(self):
        self.bob.command(cmd="incoming", mode="accept")
        size = 8 * 1024 * 1024
        path = self.make_file("shrinks.bin", size)
        file_id, since, peer_since = self.send_to_peer(path)
        # The offer carries the full size; the file loses its second half
        # before the bytestream is up.
        os.truncate(path, size // 2)
        err = self.backend.wait_notify("notify_fileError", since=since, file_id=file_id,
                                       timeout=60)
        self.assertEqual(err["message"], "The file is shorter than offered.")
        got = self.bob.wait(lambda o: "received" in o, since=peer_since, timeout=60)["received"]
        self.assertEqual(got["bytes"], size // 2)
        self.backend.settle(SETTLE)
        self.assertEqual(self.file_events(file_id, since)[-1][0], "notify_fileError")

    def test_h_destination_fills(self):
        # A destination folder on a 1 MiB disk, the peer its own stream host:
        # a file that does not fit ends with the system's own words and is
        # never reported finished, however the last bytes arrive; what did
        # fit stays on disk.
        disk = os.path.join(self.tmp, "small-disk")
        os.makedirs(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk], check=True)
        self.addCleanup(subprocess.run, ["umount", disk])
        st = os.statvfs(disk)
        free = st.f_bavail * st.f_frsize
        rows = [
            ("fills mid-transfer", 2 * free, 0),
            # All but the last 500 bytes fit; the last 1000 come on their own,
            # small enough to wait in a write buffer until the file is closed.
            ("fills in the last bytes", free + 500, 1000),
        ]
        for row, size, tail in rows:
            with self.subTest(row=row):
                path = self.make_file("big-%d" % size, size)
                since = self.backend.mark()
                peer_since = self.bob.command(cmd="send_direct", to=self.alice, path=path,
                                              tail=tail)
                file_id = self.backend.wait_notify("notify_fileIncoming", since=since)["file_id"]
                dest = os.path.join(disk, "got.bin")
                self.backend.request("fileAccept", ("file_id", file_id), ("filedest", dest))
                end = self.backend.wait(
                    lambda e: e.get("kind") == "notify"
                    and e["method"] in ("notify_fileError", "notify_fileFinished")
                    and dict(e["args"])["file_id"] == file_id, since=since, timeout=60,
                    what="the transfer's end")
                self.assertEqual(end["method"], "notify_fileError")
                self.assertEqual(dict(end["args"])["message"], os.strerror(errno.ENOSPC))
                self.bob.wait(lambda o: "sent" in o, since=peer_since, timeout=60)
                self.backend.settle(SETTLE)
                evs = [m for m, _ in self.file_events(file_id, since)]
                self.assertNotIn("notify_fileFinished", evs)
                self.assertEqual(evs[-1], "notify_fileError")
                self.assertEqual(os.path.getsize(dest), free)
                with open(dest, "rb") as got, open(path, "rb") as src:
                    self.assertEqual(got.read(), src.read(free))
                os.remove(dest)

    def test_z_account_removed_with_transfers(self):
        # Transfers of a removed account end with it; their ids then name
        # nothing that could reach the gone client.
        pending = self.call("fileCreatePending", ("entry_id", self.entry))
        self.assertGreaterEqual(pending, 0)
        path = self.make_file("orphan.bin", 1000)
        since = self.backend.mark()
        self.bob.command(cmd="send", to=self.alice, path=path)
        incoming = self.backend.wait_notify("notify_fileIncoming", since=since)["file_id"]
        self.backend.remove_account(self.uuid)
        self.backend.settle(SETTLE)
        self.backend.request("fileStartPending", ("transfer_id", pending),
                             ("entry_id", self.entry), ("filesrc", path), ("desc", ""))
        self.backend.request("fileAccept", ("file_id", incoming),
                             ("filedest", os.path.join(self.tmp, "never")))
        self.backend.request("fileCancel", ("file_id", incoming))
        for file_id in (pending, incoming):
            self.assertEqual(self.call("fileGetProps", ("file_id", file_id)), {})
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "never")))


if __name__ == "__main__":
    main()

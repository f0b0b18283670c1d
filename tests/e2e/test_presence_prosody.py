"""Presence and subscriptions through the stand-in against a real Prosody, with
slixmpp peers (presencepeer.py) for the contact: a stranger's subscription
request and the answer to it, our own request granted, the contact's
resources with their priorities and shows (one of them negative, one
leaving), a resource's capabilities asked once and reported as they become
known, a presence with 1,500 extension names that costs a bounded number of
queries, the getters, the client version of a resource, and the logout,
after which no getter reports a resource of the ended login.

The cases build on each other in name order (one back end, one server).
"""
import json
import os
import sys

from e2ecase import SETTLE, Child, LoginCase, main
from testbed import prosody, stop

USERS = {"alice": "alice-Pw-81", "romeo": "romeo-Pw-82"}
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "presencepeer.py")
ROMEO = "romeo@localhost"


class Peer(Child):
    """One slixmpp resource of romeo, driven by lines; its events are queued."""

    what = "peer"

    def __init__(self, resource, port, caps=False):
        super().__init__(
            ["/usr/bin/python3", PEER, "--jid", ROMEO, "--password", USERS["romeo"],
             "--resource", resource, "--port", str(port)] + (["--caps"] if caps else []))
        self.jid = self.wait(lambda e: e["event"] == "ready", 30)["jid"]

    def parse(self, line):
        return json.loads(line)


class Presence(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.server = prosody.start(users=USERS, trust=True)
        cls.peers = {}
        cls.start_backend()
        cls.uuid = cls.account("alice@localhost", "127.0.0.1", USERS["alice"], "desk", True)
        since = cls.backend.set_status(cls.uuid, "Online")
        cls.backend.wait_notify("notify_statusUpdated", since=since, accountUUID=cls.uuid,
                                show="Online", timeout=30)
        cls.peers["balcony"] = Peer("balcony", cls.server["port"])
        cls.entry = None

    @classmethod
    def tearDownClass(cls):
        for p in cls.peers.values():
            p.close()
        problems = cls.stop_backend()
        stop(cls.server["pid"])
        assert not problems, problems

    # --- helpers ------------------------------------------------------------

    def entry_events(self, since, entry):
        """(method, args) of every notification of the entry since ``since``."""
        return [(e["method"][len("notify_"):], dict(e["args"]))
                for e in self.backend.notify_events(since)
                if dict(e["args"]).get("entry_id") == entry]

    def inbound(self, since, text):
        """Waits for a stanza with ``text`` in what the account received."""
        return self.backend.wait(
            lambda ev: ev.get("kind") == "notify" and ev["method"] == "notify_accountXmlIO"
            and dict(ev["args"])["inbound"] and text in dict(ev["args"])["xml"],
            since=since, what="a received stanza with %r" % text)

    def ask(self, call, *args):
        """A getter's answer; a null text comes back as no argument at all."""
        since = self.backend.request(call, *args)
        reply = self.backend.wait(lambda e: e.get("kind") == "reply"
                                  and e.get("method") == call + "_ret", since=since,
                                  what="the answer of " + call)
        return dict(reply["args"]).get("ret", "")

    def presence_steps(self, steps):
        """Each step: (peer resource, command, the entry's notifications that follow)."""
        b = self.backend
        for resource, command, expected in steps:
            with self.subTest(resource=resource, command=command):
                since = b.mark()
                if command == "quit":
                    self.peers.pop(resource).close()
                else:
                    if resource not in self.peers:
                        self.peers[resource] = Peer(resource, self.server["port"])
                    self.peers[resource].send(command)
                if expected:
                    b.wait_notify("notify_" + expected[-1][0], since=since, entry_id=self.entry)
                else:
                    # Nothing is to follow: once the presence is in, give it time.
                    self.inbound(since, "/" + resource)
                    b.settle(1.0)
                b.settle(SETTLE)
                self.assertEqual(self.entry_events(since, self.entry), expected)

    # --- cases --------------------------------------------------------------

    def test_a_stranger_asks(self):
        b = self.backend
        since = b.mark()
        self.peers["balcony"].send("subscribe alice@localhost Romeo let me in")
        # (The server passes a repeated request on only once, so the second
        # request of the same address is left to the unit tests.)
        req = b.wait_notify("notify_authRequest", since=since)
        self.assertEqual((req["nick"], req["reason"]), ("Romeo", "let me in"))
        entry = type(self).entry = req["entry_id"]
        added = b.notifies("notify_rosterContactAdded", since)
        self.assertEqual(len(added), 1, added)
        self.assertEqual(added[0]["group_id"], 1)  # "Not In List"
        self.assertIn("contact_props", added[0])
        entries = b.notifies("notify_rosterEntryAdded", since)
        self.assertEqual([(e["contact_id"], e["entry_id"]) for e in entries],
                         [(added[0]["contact_id"], entry)])
        self.assertIn("entry_props", entries[0])
        order = [e["method"] for e in b.notify_events(since)
                 if e["method"] in ("notify_rosterContactAdded", "notify_rosterEntryAdded",
                                    "notify_authRequest")]
        self.assertEqual(order, ["notify_rosterContactAdded", "notify_rosterEntryAdded",
                                 "notify_authRequest"])

    def test_b_grant_and_be_granted(self):
        b = self.backend
        peer = self.peers["balcony"]
        b.request("authGrant", ("entry_id", self.entry), ("accept", True))
        peer.wait(lambda e: e.get("type") == "subscribed" and e["from"].startswith("alice@localhost"))
        # Our own request, with a nick and a reason, which the peer grants; the
        # server hands requests only to resources that are available.
        peer.send("presence - 0")
        peer.wait(lambda e: e.get("type") == "available" and e["from"] == peer.jid)
        since = b.mark()
        b.request("authRequest", ("entry_id", self.entry), ("nick", "Alice"),
                  ("reason", "and you?"))
        ask = peer.wait(lambda e: e.get("type") == "subscribe")
        self.assertEqual((ask["nick"], ask["status"]), ("Alice", "and you?"))
        peer.send("answer alice@localhost subscribed")
        b.wait_notify("notify_authGranted", since=since, entry_id=self.entry)
        # Then the server tells us where the contact is.
        b.wait_notify("notify_rosterEntryResourceChanged", since=since, entry_id=self.entry,
                      resource="balcony")
        self.assertIn(("presenceUpdated", {"entry_id": self.entry, "show": "Online", "status": ""}),
                      self.entry_events(since, self.entry))
        # An entry that does not exist sends nothing.
        b.request("authGrant", ("entry_id", 4711), ("accept", True))
        b.request("authRequest", ("entry_id", 4711), ("nick", "x"), ("reason", "y"))

    def test_c_resources(self):
        e = self.entry
        steps = [
            ("balcony", "presence dnd 5 busy",
             [("presenceUpdated", {"entry_id": e, "show": "DoNotDisturb", "status": "busy"}),
              ("rosterEntryResourceListChanged", {"entry_id": e, "resource_list": ["balcony"]}),
              ("rosterEntryResourceChanged", {"entry_id": e, "resource": "balcony"})]),
            # The newcomer sets the presence, whatever its priority.
            ("garden", "presence - 1",
             [("presenceUpdated", {"entry_id": e, "show": "Online", "status": ""}),
              ("rosterEntryResourceListChanged",
               {"entry_id": e, "resource_list": ["balcony", "garden"]}),
              ("rosterEntryResourceChanged", {"entry_id": e, "resource": "garden"})]),
            ("garden", "presence xa 1 later",
             [("presenceUpdated", {"entry_id": e, "show": "ExtendedAway", "status": "later"}),
              ("rosterEntryResourceListChanged",
               {"entry_id": e, "resource_list": ["balcony", "garden"]}),
              ("rosterEntryResourceChanged", {"entry_id": e, "resource": "garden"})]),
        ]
        self.presence_steps(steps)
        self.assertEqual(self.ask("rosterEntryGetResourceList", ("entry_id", e)),
                         ["balcony", "garden"])
        self.assertEqual(self.ask("rosterEntryGetFirstAvailableResource", ("entry_id", e)),
                         "balcony")
        props = self.ask("rosterEntryGetResourceProps", ("entry_id", e), ("resource", "garden"))
        self.assertEqual((props["show"], props["status"]), ("ExtendedAway", "later"))
        self.assertTrue(props["last_updated"])
        self.assertEqual(
            self.ask("rosterEntryGetResourceProps", ("entry_id", e), ("resource", "Garden")), {})

        # The leaving resource hands the presence back to the one left.
        self.presence_steps([
            ("garden", "quit",
             [("presenceUpdated", {"entry_id": e, "show": "DoNotDisturb", "status": "busy"}),
              ("rosterEntryResourceListChanged", {"entry_id": e, "resource_list": ["balcony"]})]),
            # A negative priority is not shown at all.
            ("hidden", "presence away -1 shh", []),
        ])

    def test_d_capabilities(self):
        b = self.backend
        e = self.entry
        since = b.mark()
        self.peers["study"] = Peer("study", self.server["port"], caps=True)
        self.peers["study"].send("presence - 2")

        def caps_changed(known):
            return lambda ev: (ev.get("kind") == "notify"
                               and ev["method"] == "notify_rosterEntryResourceCapabilitiesChanged"
                               and dict(ev["args"])["entry_id"] == e
                               and bool(dict(ev["args"])["features"]) == known)
        first = dict(b.wait(caps_changed(False), since=since)["args"])
        self.assertEqual(first["resource"], "study")
        features = dict(b.wait(caps_changed(True), since=since, what="the known features")
                        ["args"])["features"]
        self.assertIn("jabber:iq:version", features)
        self.assertIn("http://jabber.org/protocol/caps", features)
        # The announcement follows the presence, and is asked about once.
        self.assertEqual([m for m, _ in self.entry_events(since, e)][:5],
                         ["presenceUpdated", "rosterEntryResourceListChanged",
                          "rosterEntryResourceChanged", "rosterEntryResourceCapabilitiesChanged",
                          "rosterEntryResourceCapabilitiesChanged"])
        out = self.xml_out(self.uuid, since).replace("'", '"')
        self.assertEqual(out.count('to="romeo@localhost/study"'), 1, out)
        self.assertIn("disco#info", out)

        def has(resource, feature):
            return self.ask("rosterEntryResourceHasCapsFeature", ("entry_id", e),
                            ("resource", resource), ("feature", feature))
        self.assertTrue(has("study", "jabber:iq:version"))
        self.assertFalse(has("study", "JABBER:IQ:VERSION"))
        self.assertFalse(has("balcony", "http://jabber.org/protocol/caps"))
        self.assertEqual(self.ask("rosterEntryGetResourceWithCapsFeature", ("entry_id", e),
                                  ("feature", "http://jabber.org/protocol/caps")), "study")
        self.assertEqual(self.ask("rosterEntryGetResourceCapsFeatures", ("entry_id", e),
                                  ("resource", "study")), features)
        props = self.ask("rosterEntryGetResourceProps", ("entry_id", e), ("resource", "study"))
        self.assertEqual(props["capabilities"], " ".join(features))

        # Leaving takes the capabilities along.
        since = b.mark()
        self.peers.pop("study").close()
        gone = dict(b.wait(caps_changed(False), since=since)["args"])
        self.assertEqual(gone["resource"], "study")
        self.assertFalse(has("study", "jabber:iq:version"))

    def test_d_capabilities_flood(self):
        # One presence with 1,500 extension names used to make 1,502 queries
        # and minutes of work: the base and the first 16 names are asked.
        b = self.backend
        e = self.entry
        since = b.mark()
        peer = self.peers["flood"] = Peer("flood", self.server["port"])
        peer.send("caps-flood 1500")
        expected = ["urn:flood:1.0"] + ["urn:flood:e%d" % i for i in range(16)]
        b.wait(lambda ev: (ev.get("kind") == "notify"
                           and ev["method"] == "notify_rosterEntryResourceCapabilitiesChanged"
                           and dict(ev["args"])["entry_id"] == e
                           and dict(ev["args"])["features"] == expected),
               since=since, what="the features of the 17 answers")
        self.assertEqual(self.ask("rosterEntryGetResourceCapsFeatures", ("entry_id", e),
                                  ("resource", "flood")), expected)
        # The same announcement again asks nothing.
        again = b.mark()
        peer.send("caps-flood 1500")
        self.inbound(again, "/flood")
        b.settle(1.0)
        asked = [ev["node"] for ev in peer.drain() if ev.get("event") == "disco"]
        self.assertEqual(len(asked), 17, asked)
        self.assertEqual(len(set(asked)), 17, asked)
        out = self.xml_out(self.uuid, since).replace("'", '"')
        self.assertEqual(out.count("http://flood.example/caps#"), 17)
        self.peers.pop("flood").close()

    def test_e_client_version(self):
        b = self.backend
        since = b.request("rosterEntryResourceClientInfoGet", ("entry_id", self.entry),
                          ("resource", "balcony"))
        info = b.wait_notify("notify_rosterEntryResourceClientInfoReceived", since=since)
        self.assertEqual(info, {"entry_id": self.entry, "resource": "balcony",
                                "client_name": "slixpeer", "client_version": "2.5",
                                "os_name": "Testbed OS"})
        # A resource that is not there: the server's error reports nothing.
        since = b.request("rosterEntryResourceClientInfoGet", ("entry_id", self.entry),
                          ("resource", "nowhere"))
        self.inbound(since, "/nowhere")
        b.settle(SETTLE)
        self.assertEqual(b.notifies("notify_rosterEntryResourceClientInfoReceived", since), [])

    def test_f_logout_forgets_resources(self):
        b = self.backend
        e = self.entry
        since = b.set_status(self.uuid, "Offline")
        b.wait_notify("notify_statusUpdated", since=since, accountUUID=self.uuid, show="Offline")
        b.wait_notify("notify_rosterEntryResourceListChanged", since=since, entry_id=e)
        evs = self.entry_events(since, e)
        self.assertIn(("presenceUpdated", {"entry_id": e, "show": "Offline", "status": ""}), evs)
        self.assertIn(("rosterEntryResourceListChanged", {"entry_id": e, "resource_list": []}),
                      evs)
        for call, args, empty in [
                ("rosterEntryGetResourceList", [], []),
                ("rosterEntryGetFirstAvailableResource", [], ""),
                ("rosterEntryGetResourceProps", [("resource", "balcony")], {})]:
            with self.subTest(call):
                self.assertEqual(self.ask(call, ("entry_id", e), *args), empty)


if __name__ == "__main__":
    main()

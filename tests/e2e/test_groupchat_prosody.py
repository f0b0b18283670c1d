"""Group chats through the stand-in against a real Prosody with its MUC
component, beside a slixmpp peer (bob) in the same rooms: a new room that is
configured and unlocked, occupants that come, change nick and go, the user's
own nick change, topic and messages as the peer sees them, the configuration
fetched and submitted (and a bad form that sends nothing), a non-owner
refused, a taken nick and a retry, a kick by the room's owner, and the
conference host's rooms with their information through the browser.

Prosody keeps a new room locked until its owner submits a configuration; the
peer only gets in once the back end has accepted the default one.
"""
from e2ecase import LoginCase, main
from testbed import mucpeer, prosody, stop

USERS = {"alice": "alice-Pw-81", "bob": "bob-Pw-82"}
HALL = "hall@conference.localhost"
DEN = "den@conference.localhost"


class GroupChat(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.server = prosody.start(users=USERS, trust=True, muc=True)
        cls.bob = mucpeer.start("bob@localhost/peer", USERS["bob"])
        cls.start_backend()
        cls.uuid = cls.account("alice@localhost", "127.0.0.1", USERS["alice"], "gc", True)
        since = cls.backend.set_status(cls.uuid, "Online")
        cls.backend.wait_notify("notify_statusUpdated", since=since, accountUUID=cls.uuid,
                                show="Online")
        # The conference host announces multi-user chat: the browser exists now.
        cls.backend.wait_notify("notify_serverItemInfoUpdated", since=since,
                                account_uuid=cls.uuid, item="conference.localhost")

    @classmethod
    def tearDownClass(cls):
        problems = cls.stop_backend()
        for pid in (cls.bob["pid"], cls.server["pid"]):
            stop(pid)
        assert not problems, problems

    # --- helpers ------------------------------------------------------------

    def call(self, name, *args):
        b = self.backend
        since = b.request(name, *args)
        if name != "groupChatJoin":
            return since
        ev = b.wait(lambda e: e.get("kind") == "reply" and e.get("method") == name + "_ret",
                    since=since, what=name + "_ret")
        return since, dict(ev["args"])["ret"]

    def join(self, room, nick, password=""):
        return self.call("groupChatJoin", ("accountUUID", self.uuid), ("room_name", room),
                         ("nickname", nick), ("password", password),
                         ("request_history", False))

    def gc_notes(self, since, gc):
        """(method, args) of the notifications about room gc since ``since``."""
        return [(e["method"], dict(e["args"])) for e in self.backend.notify_events(since)
                if dict(e["args"]).get("group_chat_id") == gc]

    def wait(self, method, since, **match):
        return self.backend.wait_notify(method, since=since, **match)

    def peer(self, pred, since=0):
        return mucpeer.wait(self.bob, pred, 15, since)

    # --- cases --------------------------------------------------------------

    def test_a_new_room_and_its_occupants(self):
        since, gc = self.join(HALL, "alice")
        self.assertGreaterEqual(gc, 0)
        self.__class__.hall = gc
        self.wait("notify_groupChatConfigurationModificationResult", since, group_chat_id=gc)
        notes = self.gc_notes(since, gc)
        names = [n for n, _ in notes]
        self.assertEqual(names[:4], ["notify_groupChatJoined", "notify_groupChatCreated",
                                     "notify_groupChatContactJoined",
                                     "notify_groupChatConfigurationModificationResult"],
                         notes)
        self.assertEqual(notes[0][1]["room_jid"], HALL)
        self.assertEqual(notes[2][1], {"group_chat_id": gc, "nickname": "alice",
                                       "jid": "alice@localhost/gc", "role": "moderator",
                                       "affiliation": "owner"})
        self.assertEqual(notes[3][1]["success"], True, notes[3])

        # Unlocked: the peer gets in.
        since = self.backend.mark()
        mark = mucpeer.mark(self.bob)
        mucpeer.do(self.bob, "join", room=HALL, nick="bob")
        self.peer(lambda e: e["kind"] == "presence" and e["from"] == HALL + "/bob"
                  and 110 in e["codes"] and e["type"] == "available", mark)
        j = self.wait("notify_groupChatContactJoined", since, group_chat_id=gc, nickname="bob")
        self.assertEqual((j["jid"], j["role"], j["affiliation"]),
                         ("bob@localhost/peer", "participant", "unaffiliated"))

        # The peer changes nick: the record moves, no second join.
        since = self.backend.mark()
        mucpeer.do(self.bob, "nick", room=HALL, nick="bobby")
        self.wait("notify_groupChatContactNicknameChanged", since, group_chat_id=gc,
                  old_nickname="bob", new_nickname="bobby")
        self.wait("notify_groupChatContactStatusChanged", since, group_chat_id=gc,
                  nickname="bobby", show="Online")
        self.assertFalse(self.backend.notifies("notify_groupChatContactJoined", since))

        # The user's own nick change (110 beside 303).
        since = self.backend.mark()
        mark = mucpeer.mark(self.bob)
        self.call("groupChatChangeNick", ("group_chat_id", gc), ("nick", "alicia"))
        self.wait("notify_groupChatContactNicknameChanged", since, group_chat_id=gc,
                  old_nickname="alice", new_nickname="alicia")
        self.peer(lambda e: e["kind"] == "presence" and e["from"] == HALL + "/alicia", mark)

        # Topic and message as the peer sees them.
        mark = mucpeer.mark(self.bob)
        self.call("groupChatChangeTopic", ("group_chat_id", gc), ("topic", "Plans & <dates>"))
        self.call("groupChatSendMessage", ("group_chat_id", gc), ("msg", "hello room"))
        self.peer(lambda e: e["kind"] == "message" and e["subject"] == "Plans & <dates>"
                  and e["from"] == HALL + "/alicia", mark)
        self.peer(lambda e: e["kind"] == "message" and e["body"] == "hello room", mark)

        # Status words reach the room as show values.
        mark = mucpeer.mark(self.bob)
        self.call("groupChatSetStatus", ("group_chat_id", gc), ("show", "Away"),
                  ("status", "lunch"))
        self.peer(lambda e: e["kind"] == "presence" and e["from"] == HALL + "/alicia"
                  and e["show"] == "away" and e["status"] == "lunch", mark)

    def test_b_configuration_and_browser(self):
        gc = self.hall
        since = self.call("groupChatFetchConfigurationForm", ("group_chat_id", gc))
        form = self.wait("notify_groupChatConfigurationFormReceived", since, group_chat_id=gc)
        self.assertEqual(form["err_msg"], "")
        self.assertIn("muc#roomconfig_roomname", form["formXDataXML"])
        self.assertTrue(form["formXDataXML"].startswith("<x xmlns=\"jabber:x:data\""))

        # A bad form sends nothing and fails at once.
        for bad in ("<x xmlns='jabber:x:data'><field>", "<query xmlns='urn:other'/>"):
            since = self.call("submitGroupChatConfigurationForm", ("group_chat_id", gc),
                              ("configurationForm", bad))
            r = self.wait("notify_groupChatConfigurationModificationResult", since,
                          group_chat_id=gc)
            self.assertEqual(r["success"], False)
            self.assertNotEqual(r["err_msg"], "")
            self.assertNotIn("muc#owner", self.xml_out(self.uuid, since))

        submitted = ("<x xmlns='jabber:x:data' type='form'>"
                     "<field var='FORM_TYPE' type='hidden'>"
                     "<value>http://jabber.org/protocol/muc#roomconfig</value></field>"
                     "<field var='muc#roomconfig_roomname' type='text-single'>"
                     "<value>Great Hall</value></field>"
                     "<field var='muc#roomconfig_publicroom' type='boolean'>"
                     "<value>1</value></field></x>")
        since = self.call("submitGroupChatConfigurationForm", ("group_chat_id", gc),
                          ("configurationForm", submitted))
        r = self.wait("notify_groupChatConfigurationModificationResult", since,
                      group_chat_id=gc)
        self.assertEqual((r["success"], r["err_msg"]), (True, ""))

        since = self.call("fetchChatRoomsListOnHost", ("accountUUID", self.uuid),
                          ("host", "conference.localhost"))
        lst = self.wait("notify_chatRoomsListReceived", since)
        self.assertEqual(lst["host"], "conference.localhost")
        self.assertIn({"name": "Great Hall", "jid": HALL}, lst["rooms_list"])
        info = self.wait("notify_chatRoomInfoReceived", since, room_jid=HALL)["info"]
        self.assertEqual((info["name"], info["category"], info["type"]),
                         ("Great Hall", "conference", "text"))
        self.assertIn("http://jabber.org/protocol/muc", info["features"])
        self.assertIs(type(info["muc_roominfo_occupants"]), int, info)
        self.assertEqual(info["muc_roominfo_occupants"], 2)

        since = self.call("fetchChatRoomInfo", ("accountUUID", self.uuid), ("room_jid", HALL))
        self.assertEqual(self.wait("notify_chatRoomInfoReceived", since, room_jid=HALL)
                         ["info"]["name"], "Great Hall")

    def test_c_taken_nick_refusal_and_kick(self):
        # The peer owns the den.
        mark = mucpeer.mark(self.bob)
        mucpeer.do(self.bob, "create", room=DEN, nick="bob")
        self.peer(lambda e: e["kind"] == "iq" and e["op"] == "unlock"
                  and e["type"] == "result", mark)

        since, gc = self.join(DEN, "bob")
        err = self.wait("notify_groupChatError", since, group_chat_id=gc)
        self.assertEqual(err["code"], 409)
        self.assertFalse(self.backend.notifies("notify_groupChatJoined", since,
                                               group_chat_id=gc))
        since = self.call("groupChatRetryJoin", ("group_chat_id", gc), ("nickname", "alice"),
                          ("password", ""))
        self.assertEqual(self.wait("notify_groupChatJoined", since, group_chat_id=gc)
                         ["nickname"], "alice")

        # Not the owner: the form is refused.
        since = self.call("groupChatFetchConfigurationForm", ("group_chat_id", gc))
        form = self.wait("notify_groupChatConfigurationFormReceived", since, group_chat_id=gc)
        self.assertEqual(form["formXDataXML"], "")
        self.assertNotEqual(form["err_msg"], "")

        # The owner kicks the user: a kick, then the room is left.
        since = self.backend.mark()
        mucpeer.do(self.bob, "kick", room=DEN, nick="alice", reason="Out you go")
        k = self.wait("notify_groupChatContactKicked", since, group_chat_id=gc)
        self.assertEqual((k["nickname"], k["reason"]), ("alice", "Out you go"))
        self.wait("notify_groupChatLeft", since, group_chat_id=gc)
        names = [n for n, _ in self.gc_notes(since, gc)]
        self.assertEqual(names[:2], ["notify_groupChatContactKicked", "notify_groupChatLeft"])

    def test_d_peer_leaves_then_end(self):
        gc = self.hall
        since = self.backend.mark()
        mucpeer.do(self.bob, "leave", room=HALL, nick="bobby")
        left = self.wait("notify_groupChatContactLeft", since, group_chat_id=gc)
        self.assertEqual(left["nickname"], "bobby")

        mucpeer.do(self.bob, "join", room=HALL, nick="bob")
        self.wait("notify_groupChatContactJoined", since, group_chat_id=gc, nickname="bob")
        since = self.backend.mark()
        mark = mucpeer.mark(self.bob)
        self.call("groupChatEnd", ("group_chat_id", gc))
        self.wait("notify_groupChatLeft", since, group_chat_id=gc)
        self.peer(lambda e: e["kind"] == "presence" and e["from"] == HALL + "/alicia"
                  and e["type"] == "unavailable", mark)
        # The record is gone: later requests on it do nothing.
        since = self.call("groupChatFetchConfigurationForm", ("group_chat_id", gc))
        self.backend.settle(0.5)
        self.assertFalse(self.gc_notes(since, gc))

    def test_e_banned_and_destroyed_by_the_owner(self):
        for room, op, args, first in (
                ("attic@conference.localhost", "ban", {"jid": "alice@localhost"},
                 "notify_groupChatContactBanned"),
                ("cellar@conference.localhost", "destroy", {},
                 "notify_groupChatDestroyed")):
            with self.subTest(op):
                mark = mucpeer.mark(self.bob)
                mucpeer.do(self.bob, "create", room=room, nick="bob")
                self.peer(lambda e: e["kind"] == "iq" and e["op"] == "unlock"
                          and e["room"] == room, mark)
                since, gc = self.join(room, "alice")
                self.wait("notify_groupChatContactJoined", since, group_chat_id=gc,
                          nickname="alice")
                since = self.backend.mark()
                mucpeer.do(self.bob, op, room=room, reason="Enough", **args)
                self.wait("notify_groupChatLeft", since, group_chat_id=gc)
                self.backend.settle(0.3)
                notes = self.gc_notes(since, gc)
                self.assertEqual(notes[0][0], first, notes)
                self.assertEqual(notes[0][1]["reason"], "Enough")
                self.assertEqual(notes[1][0], "notify_groupChatLeft", notes)
                if op == "destroy":
                    self.assertEqual(notes[2][0], "notify_groupChatContactLeft", notes)
                self.call("groupChatEnd", ("group_chat_id", gc))


if __name__ == "__main__":
    main()

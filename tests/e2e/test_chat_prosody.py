"""One-to-one chats through the stand-in against a real Prosody with a
slixmpp peer: a message stored while the account was away arrives at login
as an offline message with its own time (Prosody stamps it with the modern
delay element); messages both ways with typing notices; an error bounce for
a message to a user the server does not have.
"""
import datetime
import json
import os
import queue
import re
import subprocess
import sys
import threading

from e2ecase import SETTLE, LoginCase, main
from testbed import prosody, stop

USERS = {"alice": "alice-Pw-91", "bob": "bob-Pw-92"}

# bob: prints every message stanza it receives as {"msg": xml} and sends
# each line of its input ({"raw": xml}) as it is.
PEER = r'''
import asyncio, json, sys
from testbed.peer import client
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

jid, password = sys.argv[1], sys.argv[2]
c = client(jid, password)
loop = asyncio.get_event_loop()

def out(o):
    print(json.dumps(o), flush=True)

def on_input():
    line = sys.stdin.readline()
    if not line:
        c.disconnect()
        return
    c.send_raw(json.loads(line)["raw"])
    out({"sent": True})

def session_start(_):
    c.send_presence()
    loop.add_reader(sys.stdin.fileno(), on_input)
    out({"ready": str(c.boundjid)})

c.register_handler(Callback("messages", MatchXPath("{jabber:client}message"),
                            lambda m: out({"msg": str(m)})))
c.add_event_handler("session_start", session_start)
c.add_event_handler("disconnected", lambda *_: loop.stop())
c.connect(address=("127.0.0.1", 5222))
loop.call_later(150, loop.stop)
loop.run_forever()
'''

TEXT_DATE = re.compile(r"^\w{3} (\w{3}) +(\d{1,2}) (\d\d):(\d\d):(\d\d) (\d{4})$")
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


class Peer:
    def __init__(self, jid, password):
        env = dict(os.environ, PYTHONPATH=os.path.join(
            os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testbed"))
        self.proc = subprocess.Popen([sys.executable, "-c", PEER, jid, password], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.jid = self.next("ready", 30)["ready"]

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, key, timeout=15):
        while True:
            got = self.lines.get(timeout=timeout)
            if got is None:
                raise AssertionError("the peer ended: " + self.proc.stderr.read())
            if key in got:
                return got

    def message(self, pred, timeout=15):
        while True:
            m = self.next("msg", timeout)["msg"]
            if pred(m):
                return m

    def send(self, xml):
        self.proc.stdin.write(json.dumps({"raw": xml}) + "\n")
        self.proc.stdin.flush()
        self.next("sent")

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except Exception:
            self.proc.kill()


class Chat(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.server = prosody.start(users=USERS, trust=True, modules=["offline"])
        cls.start_backend()
        cls.uuid = cls.account("alice@localhost", "127.0.0.1", USERS["alice"], "tovi", True)
        cls.bob = Peer("bob@localhost/peer", USERS["bob"])
        # Stored by the server while alice is away, delivered at her login.
        cls.bob.send("<message to='alice@localhost' type='chat' id='off1'>"
                     "<body>while you were out</body></message>")
        cls.sent_offline = datetime.datetime.utcnow()
        cls.login_mark = cls.backend.mark()
        cls.backend.login(cls.uuid)

    @classmethod
    def tearDownClass(cls):
        cls.bob.close()
        problems = cls.stop_backend()
        stop(cls.server["pid"])
        assert not problems, problems

    def test_a_offline_message_at_login(self):
        off = self.backend.wait_notify("notify_offlineMessageReceived", since=self.login_mark,
                                       accountUUID=self.uuid)
        self.assertEqual((off["fromJID"], off["plain"]), ("bob@localhost", "while you were out"))
        m = TEXT_DATE.match(off["timestamp"])
        self.assertTrue(m, off)
        mon, day, hh, mm, ss, year = m.groups()
        stamp = datetime.datetime(int(year), MONTHS.index(mon) + 1, int(day), int(hh), int(mm),
                                  int(ss))
        # The time it was sent (no time-zone offset set: UTC), not of delivery.
        self.assertLess(abs((stamp - self.sent_offline).total_seconds()), 5, off)
        self.assertIn("urn:xmpp:delay", self.xml_in(self.uuid, self.login_mark))
        self.backend.settle(SETTLE)
        self.assertFalse(self.backend.notifies("notify_chatIncoming", self.login_mark))
        self.assertFalse(self.backend.notifies("notify_chatMessageReceived", self.login_mark))

    def test_b_messages_both_ways_with_typing(self):
        since = self.backend.mark()
        self.bob.send("<message to='alice@localhost/tovi' type='chat' id='m1'><body>hi alice"
                      "</body><x xmlns='jabber:x:event'><composing/></x></message>")
        got = self.backend.wait_notify("notify_chatMessageReceived", since=since)
        self.assertEqual(got["plain"], "hi alice")
        chat = got["chat_id"]
        order = [e["method"] for e in self.backend.notify_events(since)
                 if e["method"] in ("notify_rosterContactAdded", "notify_rosterEntryAdded",
                                    "notify_chatIncoming", "notify_chatMessageReceived")]
        self.assertEqual(order, ["notify_rosterContactAdded", "notify_rosterEntryAdded",
                                 "notify_chatIncoming", "notify_chatMessageReceived"])
        contact = self.backend.notifies("notify_rosterContactAdded", since)[0]
        self.assertEqual(contact["group_id"], 1)  # "Not In List"
        incoming = self.backend.notifies("notify_chatIncoming", since)[0]
        self.assertEqual((incoming["chat_id"], incoming["address"]), (chat, "bob@localhost/peer"))

        # bob asked for composing events: alice's typing reaches him with his id.
        self.backend.request("chatUserTyping", ("chat_id", chat), ("typing", True))
        typing = self.bob.message(lambda m: "jabber:x:event" in m)
        self.assertIn("<id>m1</id>", typing)
        self.assertIn("composing", typing)
        self.assertNotIn("<body", typing)
        self.backend.request("chatMessageSend", ("chat_id", chat), ("plain", "hello <bob>"),
                             ("xhtml", ""), ("urls", []))
        reply = self.bob.message(lambda m: "<body>" in m)
        self.assertIn("hello &lt;bob&gt;", reply)
        self.assertIn("to=\"bob@localhost/peer\"", reply)

        # A message with XHTML and URLs: the URLs in order; the XHTML is not passed on.
        since = self.backend.mark()
        self.bob.send("<message to='alice@localhost/tovi' type='chat' id='m2'><body>see</body>"
                      "<html xmlns='http://jabber.org/protocol/xhtml-im'><body "
                      "xmlns='http://www.w3.org/1999/xhtml'><b>see</b></body></html>"
                      "<x xmlns='jabber:x:oob'><url>http://example.com/1</url></x>"
                      "<x xmlns='jabber:x:oob'><url>http://example.com/2</url></x></message>")
        got = self.backend.wait_notify("notify_chatMessageReceived", since=since)
        self.assertEqual((got["chat_id"], got["plain"], got["xhtml"], got["urls"]),
                         (chat, "see", "", ["http://example.com/1", "http://example.com/2"]))

        # bob's chat states.
        for state, typing in (("composing", True), ("paused", False)):
            since = self.backend.mark()
            self.bob.send("<message to='alice@localhost/tovi' type='chat'><%s xmlns="
                          "'http://jabber.org/protocol/chatstates'/></message>" % state)
            got = self.backend.wait_notify("notify_chatContactTyping", since=since)
            self.assertEqual((got["chat_id"], got["typing"]), (chat, typing))

    def test_c_error_bounce_from_unknown_user(self):
        contact = self.call("rosterContactAdd", ("group_id", 0), ("name", "Nobody"), ("pos", -1))
        entry = self.call("rosterEntryAdd", ("contact_id", contact), ("accountUUID", self.uuid),
                          ("address", "nosuch@localhost"), ("myNick", ""), ("reason", ""),
                          ("pos", -1))
        chat = self.call("chatStart", ("contact_id", contact), ("entry_id", entry))
        self.assertEqual(chat["address"], "nosuch@localhost")
        since = self.backend.mark()
        self.backend.request("chatMessageSend", ("chat_id", chat["chat_id"]), ("plain", "hello?"),
                             ("xhtml", ""), ("urls", []))
        err = self.backend.wait_notify("notify_chatError", since=since)
        self.assertEqual(err["chat_id"], chat["chat_id"])


if __name__ == "__main__":
    main()

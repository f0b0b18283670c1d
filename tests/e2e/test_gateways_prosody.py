"""Gateways, the provider's services and the saved status through the stand-in
against a real Prosody whose items announce them: the provider and a gateway
are external components (providercomponents.py), the saved status lives in
private storage and a slixmpp session of the same user reads and writes it.

A login reports the server items with their identities and features, the
agents once, each provider query once with the answer of the JID asked (a
false answer from a wrong sender comes first and is ignored), the gateway's
registration state and the saved status. The gateway is registered,
re-checked when it logs in, and unregistered, which takes its entries out of
the roster; the end of a login reports it unregistered and logged out. The
gateway password is never in anything the back end writes. Pings: the full
JID is answered by the account, the bare one never reaches it.

The cases build on each other in name order (one back end, one server).
"""
import os
import subprocess
import time
import xml.etree.ElementTree as ET

from e2ecase import SETTLE, Child, LoginCase, main
from test_roster_prosody import props, seed_roster
from testbed import prosody, stop
from testbed.backend import secrets

HERE = os.path.dirname(os.path.abspath(__file__))
COMPONENTS = os.path.join(HERE, "providercomponents.py")
STORAGE = os.path.join(os.path.dirname(HERE), "services", "providerpeer.py")

USERS = {"alice": "alice-Pw-91", "bob": "bob-Pw-92"}
PROVIDER, GATEWAY = "provider.localhost", "gateway.localhost"
SECRETS = {PROVIDER: "prov-Secret-93", GATEWAY: "gw-Secret-94"}
SERVERVARS = "http://www.tovi.im/protocols/server-vars"
GW_USER, GW_PASSWORD = "alice-icq", "Icq-Pass-<&>-95"
ME = "alice%localhost@" + PROVIDER

# Another client's options, which every write must keep as they are.
OTHER = "<mod_sound xmlns='tovi:remote:options' enabled='1'><volume>7</volume></mod_sound>"


# Notifications that name the account under this key rather than "accountUUID".
ACCOUNT_UUID = ("notify_serverItemsUpdated", "notify_serverItemInfoUpdated",
                "notify_toviAgentsUpdated")


class Component(Child):
    """One component process; its lines are kept and waited for."""

    what = "component"

    def __init__(self, *args):
        super().__init__(["/usr/bin/python3", COMPONENTS] + list(args))
        self.wait(lambda l: l == "ready", 30)

    def count(self, pred):
        return len([l for l in self.drain() if pred(l)])


class Gateways(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.server = prosody.start(users=USERS, trust=True, modules=["private"], muc=True,
                                   components=SECRETS)
        seed_roster(cls.server, "alice", [(GATEWAY, "", [], "both"),
                                          ("buddy@" + GATEWAY, "Buddy", ["ICQ"], "both"),
                                          ("bob@localhost", "Bob", [], "both")])
        port = str(cls.server["component_port"])
        cls.provider = Component("provider", PROVIDER, SECRETS[PROVIDER], port, GATEWAY,
                                 SERVERVARS)
        cls.gateway = Component("gateway", GATEWAY, SECRETS[GATEWAY], port)
        cls.start_backend()
        cls.secret_texts.update(secrets("x", "y", GW_PASSWORD))
        cls.uuid = cls.account("alice@localhost", "127.0.0.1", USERS["alice"], "tovi", True)

    @classmethod
    def tearDownClass(cls):
        for c in (cls.provider, cls.gateway):
            c.close()
        problems = cls.stop_backend()
        stop(cls.server["pid"])
        assert not problems, problems

    # --- helpers ------------------------------------------------------------

    def storage(self, *args):
        """The slixmpp session of alice: 'get' gives the options element."""
        p = subprocess.run(["/usr/bin/python3", STORAGE, "storage", "alice@localhost/peer",
                            USERS["alice"], self.server["ca"], str(self.server["port"])]
                           + list(args), capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout.strip()

    def stored(self):
        """(show, status, the other client's element) as the server holds them."""
        x = ET.fromstring(self.storage("get"))
        ns = "{tovi:remote:options}"
        group = x.find(ns + "mod_presence")
        sound = x.find(ns + "mod_sound")
        return (group.findtext(ns + "var_show") or "", group.findtext(ns + "var_status") or "",
                None if sound is None else (sound.get("enabled"), sound.findtext(ns + "volume")))

    def mine(self, method, since):
        key = "account_uuid" if method in ACCOUNT_UUID else "accountUUID"
        return self.backend.notifies(method, since, **{key: self.uuid})

    def request(self, call, *args):
        return self.backend.request(call, ("accountUUID", self.uuid), *args)

    def wait_status(self, since, registered, username):
        return self.backend.wait_notify("notify_transportRegistrationStatusUpdated", since=since,
                                        accountUUID=self.uuid, transportAgent=GATEWAY,
                                        registered=registered, username=username)

    def login_and_settle(self, show="Online"):
        since = self.backend.mark()
        self.backend.login(self.uuid, show)
        # The slowest of what a login brings: the saved status and the queries.
        self.backend.wait_notify("notify_savedStatusReceived", since=since, accountUUID=self.uuid)
        self.backend.wait_notify("notify_debuggerStatusChanged", since=since,
                                 accountUUID=self.uuid)
        self.backend.settle(1.0)
        return since

    def assert_provider_services(self, since):
        """Each query once, with the true answer; the agents once."""
        for method, key, want in (
                ("notify_liveUpdateURLReceived", "url", "https://updates.example/tovi-2.1"),
                ("notify_toviChatOrderReceived", "orderMap", {"a.example": 3, "b.example": 0}),
                ("notify_serverVarsReceived", "varsValues", {"k1": "v1", "k2": "v2"}),
                ("notify_debuggerStatusChanged", "isDebugger", True)):
            with self.subTest(method):
                got = [props(a[key]) for a in self.mine(method, since)]
                self.assertEqual(got, [want])
        agents = [props(a["tovi_agents_description"]) for a in self.mine("notify_toviAgentsUpdated", since)]
        self.assertEqual(len(agents), 1, agents)
        self.assertEqual({k: props(v) for k, v in agents[0].items()},
                         {GATEWAY: {"name": "ICQ", "transport": ""},
                          "news.example": {"name": "News"}})

    # --- cases --------------------------------------------------------------

    def test_a_login_reports_items_queries_gateway_and_saved_status(self):
        self.storage("set", "<x xmlns='tovi:remote:options'>" + OTHER
                     + "<mod_presence><var_status>busy</var_status><var_show>dnd</var_show>"
                       "</mod_presence></x>")
        since = self.login_and_settle()
        items = self.mine("notify_serverItemsUpdated", since)
        self.assertEqual(len(items), 1)
        self.assertTrue({PROVIDER, GATEWAY, "conference.localhost"} <= set(items[0]["server_items"]),
                        items)
        info = {a["item"]: a for a in self.mine("notify_serverItemInfoUpdated", since)}
        p = info[PROVIDER]
        self.assertEqual([props(i) for i in p["identities"]],
                         [{"category": "directory", "name": "Tovi services", "type": "server"}])
        self.assertEqual(p["name"], "Tovi services")
        for f in ("tovi:agents", "tovi:liveupdate", "tovi:chat-order", SERVERVARS, "tovi:debug"):
            self.assertIn(f, p["features"])
        self.assertIn("jabber:iq:register", info[GATEWAY]["features"])
        self.assertIn("http://jabber.org/protocol/muc", info["conference.localhost"]["features"])
        mark = self.request("fetchChatRoomsListOnHost", ("host", "conference.localhost"))
        # No rooms yet: an empty list, and no host to name.
        self.backend.wait_notify("notify_chatRoomsListReceived", since=mark, rooms_list=[])

        self.assert_provider_services(since)
        # Where each query went: the user as a node of the service, the chat
        # order to the service itself.
        self.assertEqual(self.provider.count(lambda l: l == "agents"), 1)
        for ns, to in (("tovi:liveupdate", ME), ("tovi:chat-order", PROVIDER),
                       (SERVERVARS, ME), ("tovi:debug", ME)):
            self.assertEqual(self.provider.count(lambda l: l == "query %s %s" % (ns, to)), 1, ns)

        self.assertEqual([(a["registered"], a["username"]) for a in
                          self.mine("notify_transportRegistrationStatusUpdated", since)],
                         [(False, "")])
        saved = self.mine("notify_savedStatusReceived", since)
        self.assertEqual([(a["show"], a["status"]) for a in saved], [("DoNotDisturb", "busy")])

    def test_b_register_logs_the_gateway_in(self):
        since = self.request("transportRegister", ("host", GATEWAY), ("username", GW_USER),
                             ("password", GW_PASSWORD))
        self.gateway.wait(lambda l: l == "registered %s %d" % (GW_USER, len(GW_PASSWORD)))
        self.wait_status(since, True, GW_USER)
        # The gateway's presence: logged in, and the registration checked again
        # (its answer carries the password, which the trace must not show).
        self.backend.wait_notify("notify_transportLoggedInStatusUpdated", since=since,
                                 accountUUID=self.uuid, transportAgent=GATEWAY, logged_in=True)
        self.gateway.wait(lambda l: l == "check")
        self.backend.wait(lambda e: len([a for a in self.mine(
            "notify_transportRegistrationStatusUpdated", since)]) >= 2, since=since)
        self.assertEqual([(a["registered"], a["username"]) for a in
                          self.mine("notify_transportRegistrationStatusUpdated", since)],
                         [(True, GW_USER), (True, GW_USER)])
        self.assertIn("<password", self.xml_in(self.uuid, since))

        # A transport nobody announced: nothing goes out.
        mark = self.backend.mark()
        self.request("transportRegister", ("host", "nowhere.localhost"), ("username", "u"),
                     ("password", GW_PASSWORD))
        self.request("transportUnregister", ("host", "nowhere.localhost"))
        self.backend.settle(SETTLE)
        self.assertNotIn("nowhere.localhost", self.xml_out(self.uuid, mark))

    def test_c_saved_status_written_back(self):
        b = self.backend
        for show, status, save_text, stored in (
                ("Away", "at lunch", True, ("away", "at lunch")),
                ("ExtendedAway", "gone", False, ("xa", "at lunch")),
                ("Invisible", "hidden", True, ("", "hidden")),
                ("Online", "", True, ("", ""))):
            with self.subTest(show=show):
                since = b.set_status(self.uuid, show, status, True, save_text)
                b.wait_notify("notify_statusUpdated", since=since, accountUUID=self.uuid,
                              show=show)
                deadline = time.monotonic() + 10
                while self.stored()[:2] != stored and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(self.stored(), stored + (("1", "7"),))

    def test_d_ping_full_jid_answered_bare_not(self):
        mark = self.backend.mark()
        self.provider.send("ping alice@localhost/tovi")
        full = self.provider.wait(lambda l: l.startswith("pong alice@localhost/tovi "))
        self.assertEqual(full, "pong alice@localhost/tovi result alice@localhost/tovi")
        self.provider.send("ping alice@localhost")
        bare = self.provider.wait(lambda l: l.startswith("pong alice@localhost "))
        self.backend.settle(SETTLE)
        # Only the ping to the full JID reached the account, and one answer left.
        self.assertEqual(self.xml_in(self.uuid, mark).count("urn:xmpp:ping"), 1, bare)
        self.assertEqual(self.xml_out(self.uuid, mark).count('to="%s"' % PROVIDER), 1)

    def test_e_unregister_removes_the_gateway_entries(self):
        b = self.backend
        entries = {}
        for a in b.notifies("notify_rosterEntryAdded"):
            p = props(a["entry_props"])
            entries[p["address"]] = a["entry_id"]
        self.assertTrue({GATEWAY, "buddy@" + GATEWAY, "bob@localhost"} <= set(entries), entries)
        since = self.request("transportUnregister", ("host", GATEWAY))
        self.gateway.wait(lambda l: l == "unregistered")
        self.wait_status(since, False, "")
        b.wait_notify("notify_transportLoggedInStatusUpdated", since=since,
                      accountUUID=self.uuid, transportAgent=GATEWAY, logged_in=False)
        for address in (GATEWAY, "buddy@" + GATEWAY):
            b.wait_notify("notify_rosterEntryRemoved", since=since, entry_id=entries[address])
        b.settle(SETTLE)
        removed = [a["entry_id"] for a in b.notifies("notify_rosterEntryRemoved", since)]
        self.assertNotIn(entries["bob@localhost"], removed)
        # The server roster loses them too.
        sent = [a["xml"] for a in b.notifies("notify_accountXmlIO", since, accountUUID=self.uuid)
                if a["inbound"] is False]
        for address in (GATEWAY, "buddy@" + GATEWAY):
            self.assertTrue([x for x in sent if "jabber:iq:roster" in x
                             and 'jid="%s"' % address in x and 'subscription="remove"' in x],
                            sent)

    def test_f_end_of_login_and_next_login(self):
        b = self.backend
        # Registered again; the gateway now answers without a user name.
        self.gateway.send("nouser")
        since = self.request("transportRegister", ("host", GATEWAY), ("username", GW_USER),
                             ("password", GW_PASSWORD))
        self.wait_status(since, True, GW_USER)

        since = b.mark()
        b.logout(self.uuid)
        self.wait_status(since, False, "")
        b.wait_notify("notify_transportLoggedInStatusUpdated", since=since,
                      accountUUID=self.uuid, transportAgent=GATEWAY, logged_in=False)

        # The next login asks everything again, once; invisible, the saved
        # show is reported as "Invisible".
        since = self.login_and_settle("Invisible")
        self.assert_provider_services(since)
        self.assertEqual(self.provider.count(lambda l: l == "agents"), 2)
        self.assertEqual([(a["registered"], a["username"]) for a in
                          self.mine("notify_transportRegistrationStatusUpdated", since)],
                         [(True, "")])
        self.assertEqual([a["show"] for a in self.mine("notify_savedStatusReceived", since)],
                         ["Invisible"])
        b.logout(self.uuid)


if __name__ == "__main__":
    main()

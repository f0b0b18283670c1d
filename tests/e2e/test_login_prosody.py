"""Accounts log in to a real Prosody through the stand-in: the three ways to
the server, status changes as a slixmpp peer sees them, logout and a second
login, two accounts at once, the errors a real server and network give, and
no secret anywhere in what the back end writes.

One process: dnsmasq as the namespace's resolver (no SRV records, so the
empty host probes and finds 5223), one Prosody trusted through the system
store, a slixmpp watcher (bob) subscribed to the accounts, one back end whose
TCP user timeout is cut to seconds. The last cases cut the link, then end the
server: killed, then a second one stopped.
"""
import os
import signal

from e2ecase import SETTLE, LoginCase, main
from testbed.backend import Backend, secrets
from testbed import dns, drop_loopback, peer, prosody, stop, watcher

# Unacknowledged data ends a connection after this long (90 s by default).
USER_TIMEOUT_MS = 2000

# A password with every XML special character (and a space).
ODD_PASSWORD = "d<a>&v'e\" pw"
USERS = {"alice": "alice-Pw-71", "bob": "bob-Pw-72", "carol": "carol-Pw-73",
         "dave": ODD_PASSWORD}


def presence_of(jid, **want):
    return lambda p: p["from"] == jid and all(p.get(k) == v for k, v in want.items())


class Prosody(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.dns = dns.start(resolv=True, resolv_options="timeout:1 attempts:1")
        cls.server = prosody.start(users=USERS, trust=True)
        for user in ("alice", "carol", "dave"):
            watcher.subscribe_both(cls.server, user, "bob")
        cls.bob = watcher.start("bob@localhost", USERS["bob"])
        cls.start_backend(env={"TOVI_TCP_USER_TIMEOUT_MS": str(USER_TIMEOUT_MS)})

    @classmethod
    def tearDownClass(cls):
        problems = cls.stop_backend()
        for pid in (cls.bob["pid"], cls.server["pid"], cls.dns["pid"]):
            stop(pid)
        assert not problems, problems

    def watch(self, pred, since=0, timeout=15):
        return watcher.wait(self.bob, pred, timeout, since)

    def seen(self):
        return len(watcher.read(self.bob))

    # --- logins -------------------------------------------------------------

    def test_a_logins(self):
        # (case, user, resource, host, TLS from the first byte). The logins run
        # at once: each waits 5 s between its session and its roster request.
        cases = [
            ("fixed host, direct TLS", "alice", "fixed", "127.0.0.1", True),
            ("empty host: the probe finds 5223", "dave", "probe", "", False),
            ("fixed host, XML specials in the password", "dave", "odd", "127.0.0.1", True),
        ]
        started = []
        for case, user, resource, host, ssl in cases:
            uuid = self.account(user + "@localhost", host, USERS[user], resource, ssl)
            started.append((case, uuid, "%s@localhost/%s" % (user, resource),
                            self.backend.set_status(uuid, "Online")))
        for case, uuid, jid, since in started:
            with self.subTest(case):
                self.assertLoggedIn(uuid, since)
                self.watch(presence_of(jid, type="available", show=""))
                out = self.xml_out(uuid, since)
                # Direct TLS on 5223 every time: no STARTTLS on the stream.
                self.assertNotIn("<starttls", out)
                self.assertIn("<auth", out)
                since = self.backend.set_status(uuid, "Offline")
                self.assertEnded(uuid, since, error=False)
                self.watch(presence_of(jid, type="unavailable"))
        with open(self.dns["log"]) as f:
            self.assertIn("query[SRV] _xmpp-client._tcp.localhost", f.read())

    def test_b_fixed_host_without_tls(self):
        # No TLS objects at all: no STARTTLS, and PLAIN is not allowed on the
        # open link, so only a mechanism that does not show the password may
        # log in (SCRAM through QCA's Cyrus provider), or the login fails.
        uuid = self.account("carol@localhost", "127.0.0.1", USERS["carol"], "plain", False)
        since = self.backend.set_status(uuid, "Online")
        self.backend.wait_notify("notify_statusUpdated", since=since, accountUUID=uuid)
        out = self.xml_out(uuid, since)
        self.assertNotIn("<starttls", out)
        self.assertNotIn("mechanism='PLAIN'", out.replace('"', "'"))
        up = self.backend.notifies("notify_statusUpdated", since, accountUUID=uuid)[0]
        if up["show"] == "Online":
            self.assertIn("SCRAM", out)
            since = self.backend.set_status(uuid, "Offline")
            self.assertEnded(uuid, since, error=False)
        else:
            err = self.assertEnded(uuid, since)
            self.assertIn(("notify_connectionError",
                           {"accountUUID": uuid, "error_name": "AuthenticationError",
                            "error_kind": 13, "error_code": 1}), err)

    def test_c_status_changes_seen_by_peer(self):
        uuid = self.account("alice@localhost", "127.0.0.1", USERS["alice"], "status", True)
        jid = "alice@localhost/status"
        since = self.backend.set_status(uuid, "Online")
        self.assertLoggedIn(uuid, since)
        self.watch(presence_of(jid, type="available", show=""))
        # (word sent, word reported, show the peer sees, text)
        changes = [("Away", "Away", "away", "lunch"),
                   ("ExtendedAway", "ExtendedAway", "xa", "gone <for> a & while"),
                   ("DoNotDisturb", "DoNotDisturb", "dnd", ""),
                   ("offline", "DoNotDisturb", "dnd", "lower case is no logout"),
                   ("Busy?", "DoNotDisturb", "dnd", "unknown word"),
                   ("Online", "Online", "", "back")]
        for word, reported, show, text in changes:
            with self.subTest(word=word):
                seen = self.seen()
                since = self.backend.set_status(uuid, word, text)
                up = self.backend.wait_notify("notify_statusUpdated", since=since,
                                              accountUUID=uuid)
                self.assertEqual((up["show"], up["status"]), (reported, text))
                self.watch(presence_of(jid, type="available", show=show, status=text), seen)
        # Logout: the server hears "Logged out", the interface an empty status.
        seen = self.seen()
        since = self.backend.set_status(uuid, "Offline")
        self.assertEnded(uuid, since, error=False)
        self.watch(presence_of(jid, type="unavailable", status="Logged out"), seen)
        # A second login on the same account.
        seen = self.seen()
        since = self.backend.set_status(uuid, "Away", "again")
        self.assertLoggedIn(uuid, since, "Away", "again")
        self.watch(presence_of(jid, type="available", show="away", status="again"), seen)
        since = self.backend.set_status(uuid, "Offline")
        self.assertEnded(uuid, since, error=False)

    def test_d_two_accounts_at_once(self):
        a = self.account("alice@localhost", "127.0.0.1", USERS["alice"], "two", True)
        c = self.account("carol@localhost", "", USERS["carol"], "two", False)
        since = self.backend.mark()
        self.backend.set_status(a, "Online", "I am A")
        self.backend.set_status(c, "Away", "I am C")
        self.assertLoggedIn(a, since, "Online", "I am A")
        self.assertLoggedIn(c, since, "Away", "I am C")
        self.watch(presence_of("alice@localhost/two", status="I am A"))
        self.watch(presence_of("carol@localhost/two", show="away", status="I am C"))
        seen = self.seen()
        since = self.backend.set_status(a, "Offline")
        self.assertEnded(a, since, error=False)
        self.watch(presence_of("alice@localhost/two", type="unavailable"), seen)
        # The other account goes on: still online at the server, and it
        # changes status on its own.
        self.assertEqual(self.backend.notifies("notify_statusUpdated", since, accountUUID=c), [])
        since = self.backend.set_status(c, "Online", "still here")
        self.backend.wait_notify("notify_statusUpdated", since=since, accountUUID=c,
                                 show="Online", status="still here")
        self.watch(presence_of("carol@localhost/two", status="still here"), seen)
        since = self.backend.set_status(c, "Offline")
        self.assertEnded(c, since, error=False)

    def test_e_status_twice_while_connecting(self):
        # The second request only stores its values; the login carries them.
        # (first show and text, second show and text, show the peer sees)
        cases = [("Online", "first", "Online", "second", ""),
                 ("Online", "first", "Away", "brb", "away")]
        seen = self.seen()
        started = []
        for n, (show1, text1, show2, text2, peer_show) in enumerate(cases):
            uuid = self.account("alice@localhost", "127.0.0.1", USERS["alice"], "twice%d" % n,
                                True)
            since = self.backend.set_status(uuid, show1, text1)
            self.backend.set_status(uuid, show2, text2)
            started.append((uuid, since, "alice@localhost/twice%d" % n, show2, text2, peer_show))
        for uuid, since, jid, show, text, peer_show in started:
            with self.subTest(second=show):
                self.assertLoggedIn(uuid, since, show, text)
                self.watch(presence_of(jid, type="available", show=peer_show, status=text),
                           seen)
                self.backend.settle(SETTLE)
                names = [e["method"] for e in self.backend.notify_events(since)
                         if e["args"] and e["args"][0][1] == uuid
                         and e["method"] in ("notify_accountConnectedToServer",
                                             "notify_statusUpdated")]
                self.assertEqual(names, ["notify_accountConnectedToServer",
                                         "notify_statusUpdated"])
                since = self.backend.set_status(uuid, "Offline")
                self.assertEnded(uuid, since, error=False)

    def test_f_remove_account_while_online(self):
        uuid = self.account("carol@localhost", "127.0.0.1", USERS["carol"], "removed", True)
        since = self.backend.set_status(uuid, "Online")
        self.assertLoggedIn(uuid, since)
        jid = "carol@localhost/removed"
        self.watch(presence_of(jid, type="available"))
        seen = self.seen()
        since = self.backend.remove_account(uuid)
        # The server sees the session end (it tells bob), though no presence
        # was sent and the interface hears nothing about the account.
        self.watch(presence_of(jid, type="unavailable"), seen)
        self.backend.set_status(uuid, "Online")  # an unknown UUID now: nothing
        self.backend.settle(1.0)
        self.assertEqual(
            [e for e in self.backend.notify_events(since)
             if e["method"] != "notify_accountXmlIO" and uuid in str(e["args"])], [])

    def test_f_quit_while_online(self):
        # systemQuit neither logs out nor deletes accounts: the process ends
        # with a live stream, cleanly, and the server sees the session go.
        other = Backend()
        try:
            other.set_account("q", "carol@localhost", "127.0.0.1", USERS["carol"], "quit", True)
            other.login("q")
            self.watch(presence_of("carol@localhost/quit", type="available"))
            seen = self.seen()
            self.assertEqual(other.quit(), 0, other.stderr[-2000:])
            self.watch(presence_of("carol@localhost/quit", type="unavailable"), seen)
        finally:
            if other.proc.poll() is None:
                other.kill()
        self.assertEqual(other.errors(), [])
        self.assertEqual(other.leaks(secrets("carol", "localhost", USERS["carol"])), [])

    # --- errors -------------------------------------------------------------

    def test_g_errors(self):
        # (case, host, TLS from the first byte, password, error, connected)
        cases = [
            ("wrong password", "127.0.0.1", True, "not-the-Pw-99",
             ("AuthenticationError", 13, 9), True),
            ("nothing listens", "127.0.0.2", True, USERS["alice"],
             ("ConnectionRefused", 10, 0), False),
            ("no such host", "nosuch.example.test", False, USERS["alice"],
             ("HostNotFound", 10, 1), False),
        ]
        ended = []
        for case, host, ssl, password, error, connected in cases:
            with self.subTest(case):
                uuid = self.account("alice@localhost", host, password, "err", ssl)
                since = self.backend.set_status(uuid, "Online")
                self.assertEnded(uuid, since, error, connected)
                ended.append(uuid)
        # Each account is idle again: with the right settings it logs in.
        started = []
        for uuid in ended:
            self.backend.set_account(uuid, "alice@localhost", "127.0.0.1", USERS["alice"],
                                     uuid, True)
            started.append((uuid, self.backend.set_status(uuid, "Online")))
        for uuid, since in started:
            self.assertLoggedIn(uuid, since)
            since = self.backend.set_status(uuid, "Offline")
            self.assertEnded(uuid, since, error=False)

    def test_h_stream_conflict(self):
        uuid = self.account("carol@localhost", "127.0.0.1", USERS["carol"], "twin", True)
        since = self.backend.set_status(uuid, "Online")
        self.assertLoggedIn(uuid, since)
        twin = peer.start("carol@localhost", USERS["carol"], resource="twin")
        try:
            self.assertEnded(uuid, since, ("StreamConflict", 2, 1), connected=True)
        finally:
            stop(twin["pid"])

    def test_y_link_cut(self):
        # Nothing comes back once the link is cut: the presence that follows is
        # never acknowledged, and the user timeout ends the login as a network
        # error (the connector's stream failure) instead of leaving it Online.
        uuid = self.account("carol@localhost", "127.0.0.1", USERS["carol"], "cut", True)
        since = self.backend.set_status(uuid, "Online")
        self.assertLoggedIn(uuid, since)
        drop_loopback(True)
        try:
            since = self.backend.set_status(uuid, "Away", "behind a cut link")
            self.backend.wait_notify("notify_statusUpdated", since=since, accountUUID=uuid,
                                     show="Offline", timeout=USER_TIMEOUT_MS / 1000 + 15)
        finally:
            drop_loopback(False)
        self.assertEnded(uuid, since, ("GenericStreamError", 10, 5), connected=False)

    def test_z_server_ends(self):
        # Last: each ending takes its server with it.
        uuid = self.account("alice@localhost", "127.0.0.1", USERS["alice"], "end", True)
        since = self.backend.set_status(uuid, "Online")
        self.assertLoggedIn(uuid, since)
        with open(os.path.join(self.server["dir"], "prosody.pid")) as f:
            os.kill(int(f.read().strip()), signal.SIGKILL)
        self.assertEnded(uuid, since, ("ConnectionClosed", 0, 0), connected=True)
        stop(self.bob["pid"])
        stop(self.server["pid"])
        # A second server, stopped in order: it says so before it goes.
        self.server = type(self).server = prosody.start(users={"alice": USERS["alice"]},
                                                        trust=True)
        since = self.backend.set_status(uuid, "Online")
        self.assertLoggedIn(uuid, since)
        stop(self.server["pid"])
        self.assertEnded(uuid, since, ("SystemShutdown", 2, 8), connected=True)


if __name__ == "__main__":
    main()

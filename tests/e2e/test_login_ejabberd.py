"""Accounts log in to a real ejabberd through the stand-in: the server found
by SRV through dnsmasq (a refused target first, then ejabberd on a port no
probe would try), a fixed host with TLS from the first byte, a wrong
password, the same full JID taken by slixmpp, and the server stopped.

One process: dnsmasq as the resolver, one ejabberd (STARTTLS on 5322, direct
TLS on 5223), one back end.
"""

from e2ecase import LoginCase, main
from testbed import dns, ejabberd, peer, stop

PORT = 5322
REFUSED = 5299
USERS = {"alice": "ej-alice-Pw-81", "carol": "ej-carol-Pw-83"}


class Ejabberd(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.dns = dns.start(
            srv=["_xmpp-client._tcp.localhost,dead.srv.test,%d,0,0" % REFUSED,
                 "_xmpp-client._tcp.localhost,xmpp.srv.test,%d,5,0" % PORT],
            hosts=["dead.srv.test,127.0.0.1", "xmpp.srv.test,127.0.0.1"],
            resolv=True, resolv_options="timeout:1 attempts:1")
        cls.server = ejabberd.start(users=USERS, port=PORT, trust=True)
        cls.start_backend()

    @classmethod
    def tearDownClass(cls):
        problems = cls.stop_backend()
        stop(cls.server["pid"])
        stop(cls.dns["pid"])
        assert not problems, problems

    def test_a_logins(self):
        # (case, resource, host, TLS from the first byte, STARTTLS expected), at once.
        cases = [("by SRV, STARTTLS", "srv", "", False, True),
                 ("fixed host, direct TLS", "fixed", "127.0.0.1", True, False)]
        started = []
        for case, resource, host, ssl, starttls in cases:
            uuid = self.account("alice@localhost", host, USERS["alice"], resource, ssl)
            started.append((case, uuid, starttls,
                            self.backend.set_status(uuid, "Online", "on ejabberd")))
        for case, uuid, starttls, since in started:
            with self.subTest(case):
                self.assertLoggedIn(uuid, since, "Online", "on ejabberd")
                self.assertEqual("<starttls" in self.xml_out(uuid, since), starttls)
                since = self.backend.set_status(uuid, "Offline")
                self.assertEnded(uuid, since, error=False)
        with open(self.dns["log"]) as f:
            log = f.read()
        self.assertIn("query[SRV] _xmpp-client._tcp.localhost", log)
        self.assertIn("xmpp.srv.test", log)

    def test_b_wrong_password(self):
        uuid = self.account("alice@localhost", "", "not-the-ej-Pw", "ej", False)
        since = self.backend.set_status(uuid, "Online")
        self.assertEnded(uuid, since, ("AuthenticationError", 13, 9), connected=True)

    def test_c_stream_conflict(self):
        uuid = self.account("carol@localhost", "127.0.0.1", USERS["carol"], "twin", True)
        since = self.backend.set_status(uuid, "Online")
        self.assertLoggedIn(uuid, since)
        twin = peer.start("carol@localhost", USERS["carol"], port=PORT, resource="twin")
        try:
            self.assertEnded(uuid, since, ("StreamConflict", 2, 1), connected=True)
        finally:
            stop(twin["pid"])

    def test_z_server_stopped(self):
        uuid = self.account("alice@localhost", "127.0.0.1", USERS["alice"], "end", True)
        since = self.backend.set_status(uuid, "Online")
        self.assertLoggedIn(uuid, since)
        stop(self.server["pid"])
        self.backend.wait_notify("notify_connectionError", since=since, accountUUID=uuid)
        evs = self.assertEnded(uuid, since, connected=True)
        # ejabberd 23.01 stopped by TERM usually says <system-shutdown/> first,
        # but now and then it closes without a word (docs/testbed.md).
        errs = [(a["error_name"], a["error_kind"], a["error_code"]) for m, a in evs
                if m == "notify_connectionError"]
        self.assertEqual(len(errs), 1, evs)
        self.assertIn(errs[0], [("SystemShutdown", 2, 8), ("ConnectionClosed", 0, 0)], evs)


if __name__ == "__main__":
    main()

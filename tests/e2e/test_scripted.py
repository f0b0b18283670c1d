"""Login failures that only a scripted server or a bad certificate shows,
through the stand-in: each with its error name, kind and number, one
"Offline" and one error per login, and for a rejected certificate nothing
sent after the handshake.

One process: one scripted TLS server with a listener per certificate (fixed
port 5223 on 127.0.0.2 to .5), one back end, one account per case.
"""

from e2ecase import LoginCase, main
from testbed import certs, dns, fakeserver, stop, tlsfake

SCRIPTS = "127.0.0.2"
# (certificate served, loopback address): each refused for the domain "localhost".
BAD_CERTS = [("other", "127.0.0.3"), ("untrusted", "127.0.0.4"), ("expired", "127.0.0.5")]
# STARTTLS with the certificate for another name, found by SRV for "localhost".
STARTTLS_TRAP = "127.0.0.6"

# (script, error name, kind, number): scripts of testbed/fakeserver.py.
FAILURES = [
    ("bind-conflict", "ResourceBindingError", 15, 1),
    ("see-other-host", "NegotiationError", 11, 3),
    ("host-unknown", "UnknownHost", 11, 1),
    ("sasl-notauth", "AuthenticationError", 13, 9),
    ("sasl-temp", "TemporaryAuthenticationFailure", 13, 10),
    ("conflict", "StreamConflict", 2, 1),
    ("system-shutdown", "SystemShutdown", 2, 8),
    ("stanza-close", "ConnectionClosed", 0, 0),
]


class Scripted(LoginCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = tlsfake.start([(SCRIPTS, 5223, "scripts")] +
                                 [(addr, 5223, name) for name, addr in BAD_CERTS] +
                                 [(STARTTLS_TRAP, 5222, "other", "starttls")])
        cls.dns = dns.start(srv=["_xmpp-client._tcp.localhost,trap.srv.test,5222,0,0"],
                            hosts=["trap.srv.test," + STARTTLS_TRAP, "probe.test,127.0.0.1"],
                            resolv=True,
                            resolv_options="timeout:1 attempts:1")
        # The same scripts without TLS, on 127.0.0.1:5222.
        cls.open_fake = fakeserver.start(5222)
        certs.install_ca_bundle(cls.fake["ca"])
        cls.start_backend()

    @classmethod
    def tearDownClass(cls):
        problems = cls.stop_backend()
        stop(cls.dns["pid"])
        stop(cls.fake["pid"])
        stop(cls.open_fake["pid"])
        assert not problems, problems

    def listener(self, address):
        return [l for l in self.fake["listeners"] if l["address"] == address][0]

    def test_scripted_failures(self):
        for script, name, kind, number in FAILURES:
            with self.subTest(script=script):
                uuid = self.account("alice@" + tlsfake.script_domain(script), SCRIPTS,
                                    self.fake["password"], "tovi", True)
                since = self.backend.set_status(uuid, "Online")
                self.assertEnded(uuid, since, (name, kind, number), connected=True)

    def test_rejected_certificates(self):
        for cert, address in BAD_CERTS:
            with self.subTest(cert=cert):
                before = len(tlsfake.received(self.listener(address)))
                uuid = self.account("alice@localhost", address, "cert-" + cert + "-Pw", "tovi",
                                    True)
                since = self.backend.set_status(uuid, "Online")
                self.assertEnded(uuid, since, ("TLSError", 12, -1), connected=True)
                # The stream never went on over the refused link: not even its
                # header, let alone authentication.
                self.assertEqual(tlsfake.received(self.listener(address))[before:], b"")
                self.assertNotIn("<auth", self.xml_out(uuid, since))

    def test_rejected_certificate_after_starttls(self):
        uuid = self.account("alice@localhost", "", "cert-starttls-Pw", "tovi", False)
        since = self.backend.set_status(uuid, "Online")
        self.assertEnded(uuid, since, ("TLSError", 12, -1), connected=True)
        got = tlsfake.received(self.listener(STARTTLS_TRAP))
        before, _, after = got.partition(b"[TLS]")
        self.assertIn(b"<starttls", before)
        self.assertNotIn(b"<auth", before)
        self.assertEqual(after, b"")
        self.assertNotIn("<auth", self.xml_out(uuid, since))

    def test_plain_password_never_shown(self):
        # The scripted server takes PLAIN only: the one login here whose
        # authentication message is certainly PLAIN. It fails after SASL (no
        # bind feature), so the whole message went out.
        uuid = self.account("alice@" + tlsfake.script_domain("bind-conflict"), SCRIPTS,
                            self.fake["password"], "tovi", True)
        since = self.backend.set_status(uuid, "Online")
        self.assertEnded(uuid, since, ("ResourceBindingError", 15, 1))
        out = self.xml_out(uuid, since)
        self.assertIn("<auth", out)
        self.assertIn("PLAIN", out)
        got = self.backend.leaks(self.secret_texts)
        self.assertEqual(got, [])

    def test_no_plain_text_without_tls(self):
        # A fixed host without TLS from the first byte has no TLS at all, and
        # the server offers PLAIN only: the login ends before any credentials.
        uuid = self.account("alice@ok.example.test", "127.0.0.1", fakeserver.PASSWORD, "tovi",
                            False)
        since = self.backend.set_status(uuid, "Online")
        self.assertEnded(uuid, since, ("AuthenticationError", 13, 1), connected=True)
        self.assertNotIn("<auth", self.xml_out(uuid, since))
        self.assertIn("PLAIN", self.xml_in(uuid, since))

    def test_probe_falls_back_to_5222(self):
        # No SRV record and nothing on 5223: the probe goes on to 5222, where
        # the server offers no STARTTLS, only PLAIN, which an open link never
        # gets.
        uuid = self.account("alice@probe.test", "", fakeserver.PASSWORD, "tovi", False)
        since = self.backend.set_status(uuid, "Online")
        self.assertEnded(uuid, since, ("AuthenticationError", 13, 1), connected=True)
        conn = self.backend.notifies("notify_accountConnectedToServer", since,
                                     accountUUID=uuid)
        self.assertEqual(conn[0]["remote_address"], "127.0.0.1")
        self.assertIn("PLAIN", self.xml_in(uuid, since))
        self.assertNotIn("<auth", self.xml_out(uuid, since))
        with open(self.dns["log"]) as f:
            self.assertIn("query[SRV] _xmpp-client._tcp.probe.test", f.read())

    def test_offline_while_idle_posts_nothing(self):
        uuid = self.account("alice@" + tlsfake.script_domain("ok"), SCRIPTS,
                            self.fake["password"], "tovi", True)
        since = self.backend.set_status(uuid, "Offline")
        self.backend.settle(0.5)
        self.assertEqual(
            [e for e in self.backend.notify_events(since) if uuid in str(e.get("args"))], [])


if __name__ == "__main__":
    main()

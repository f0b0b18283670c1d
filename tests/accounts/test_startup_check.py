"""The start-up check of the real back end under the stand-in.

The questions must be exactly those of tests/accounts/startup-check.golden, a
list kept by hand from the catalogue of the front-end API; refusing any one of
them ends the program before it takes a request.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

BIN = os.path.join(os.environ.get("TOVI_BIN_DIR", "build/bin"), "tovi-backend")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "startup-check.golden")
TIMEOUT = 30

# The stand-in shows an empty value of each type like this.
EMPTY = {"int": 0, "qlonglong": 0, "QString": "", "bool": False, "QVariantMap": {},
         "QVariantList": [], "QByteArray": {"bytes": ""}}


def golden():
    questions = []
    with open(GOLDEN, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            method, *params = line.split()
            args = []
            for p in params:
                name, _, type_ = p.partition(":")
                args.append([name, EMPTY[type_]])
            questions.append([method, args])
    return questions


def run(args, stay=False):
    with tempfile.TemporaryDirectory(prefix="tovi-check-") as d:
        out = os.path.join(d, "events")
        cmd = [BIN, "--ui-log-checks", "--ui-out=" + out, *args]
        if stay:
            # Nothing but a refusal can end such a run.
            requests = os.path.join(d, "requests")
            open(requests, "w").close()
            cmd += ["--ui-in=" + requests, "--ui-stay"]
        proc = subprocess.run(cmd, input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=TIMEOUT)
        with open(out, encoding="utf-8") as f:
            events = [json.loads(l) for l in f if l.strip()]
    return proc.returncode, events


class StartupCheck(unittest.TestCase):
    def test_golden_list(self):
        expected = golden()
        self.assertEqual(len(expected), 31 + 76 + 83)
        code, events = run([])
        self.assertEqual(code, 0)
        self.assertEqual([e for e in events if e["kind"] == "error"], [])
        checks = [e for e in events if e["kind"] == "check"]
        asked = [[c["method"], c["args"]] for c in checks]
        for i, (got, want) in enumerate(zip(asked, expected)):
            self.assertEqual(got, want, "question %d" % (i + 1))
        self.assertEqual(len(asked), len(expected))
        self.assertTrue(all(c["answer"] for c in checks))

    def test_refusal_quits(self):
        expected = golden()
        names = [q[0] for q in expected]
        # The first and last question, the first request and notification, a
        # reply with a result, a notification that sends other names.
        for refused in ("client_rosterItemAdded_ret", "client_groupChatError_ret",
                        "systemQuit_ret", "rosterGroupAdd_ret", "transportUnregister_ret",
                        "notify_accountXmlIO", "notify_rosterGroupAdded",
                        "notify_fileProgress", "notify_debuggerStatusChanged"):
            with self.subTest(refused=refused):
                code, events = run(["--ui-refuse=" + refused], stay=True)
                self.assertEqual(code, 0)
                checks = [e for e in events if e["kind"] == "check"]
                upto = names.index(refused) + 1
                self.assertEqual([[c["method"], c["args"]] for c in checks], expected[:upto])
                self.assertEqual([c["method"] for c in checks if not c["answer"]], [refused])
                self.assertEqual([e for e in events if e["kind"] in ("sent", "notify")], [])
                self.assertIn("mac_platform_deinit",
                              [e["fn"] for e in events if e["kind"] == "life"])


if __name__ == "__main__":
    if not os.access(BIN, os.X_OK):
        print("no back end at %s" % BIN)
        sys.exit(77)
    unittest.main(verbosity=2)

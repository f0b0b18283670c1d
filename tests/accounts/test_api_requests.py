"""Settings and account requests through the stand-in, with hostile values.

The real back end takes every settings and account request with empty, huge
and odd texts, sends nothing back (none of them has a result or, without a
login, a notification), writes no file and never shows a password.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

BIN = os.path.abspath(os.path.join(os.environ.get("TOVI_BIN_DIR", "build/bin"), "tovi-backend"))
TIMEOUT = 60
SECRET = "s3cr3t-<&'\">-pw"

TEXTS = ["", "x" * 300000, "a\u0000b", "\U0001F600<&'\"/>]]>", "../..", "/", ".",
         "u@example.com/r", "\u202e\ufeff\uffff"]


def request(call, *args):
    return {"call": call, "args": [list(a) for a in args]}


def run(requests, cwd):
    with tempfile.TemporaryDirectory(prefix="tovi-req-") as d:
        out = os.path.join(d, "events")
        text = "".join(json.dumps(r) + "\n" for r in requests)
        proc = subprocess.run([BIN, "--ui-out=" + out], input=text.encode(), cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        with open(out, encoding="utf-8") as f:
            events = [json.loads(l) for l in f if l.strip()]
    return proc.returncode, proc.stdout.decode(errors="replace"), events


class ApiRequests(unittest.TestCase):
    def test_hostile_values(self):
        requests = []
        for i, t in enumerate(TEXTS):
            requests += [
                request("setCachesFolder", ("pathname", t)),
                request("setClientInfo", ("client_name", t), ("client_version", t),
                        ("os_name", t), ("caps_node", t), ("caps_version", t)),
                request("setTimeZoneInfo", ("tz_name", t), ("tz_offset", [0, -1, 2**31 - 1,
                                                                        -2**31][i % 4])),
                request("addCapsFeature", ("feature", t)),
                request("setCustomDataTransferProxy", ("proxyJid", t)),
                request("setAccount", ("uuid", t), ("jid", t), ("host", t), ("pass", SECRET),
                        ("resource", t), ("use_ssl", i % 2 == 0)),
                # Offline on an account that is not logged in: nothing happens.
                request("setStatus", ("accountUUID", t), ("show", "Offline"), ("status", t),
                        ("saveToServer", True), ("alsoSaveStatusMessage", False)),
                request("accountSendXml", ("accountUUID", t), ("xml", t)),
                request("fetchChatRoomsListOnHost", ("accountUUID", t), ("host", t)),
                request("fetchChatRoomInfo", ("accountUUID", t), ("room_jid", t)),
                request("transportRegister", ("accountUUID", t), ("host", t), ("username", t),
                        ("password", SECRET)),
                request("transportUnregister", ("accountUUID", t), ("host", t)),
            ]
        # Half the accounts are removed, the others live until the end.
        requests += [request("removeAccount", ("uuid", t)) for t in TEXTS[::2]]
        requests += [request("removeAccount", ("uuid", "never-set"))]
        with tempfile.TemporaryDirectory(prefix="tovi-cwd-") as cwd:
            code, stdout, events = run(requests, cwd)
            # Relative and odd caches folders keep the caches in memory.
            self.assertEqual(os.listdir(cwd), [])
        self.assertEqual(code, 0, stdout[-2000:])
        self.assertEqual([e for e in events if e["kind"] == "error"], [])
        sent = [e for e in events if e["kind"] == "sent"]
        self.assertEqual(len(sent), len(requests) + 1)
        self.assertTrue(all(e["accepted"] for e in sent), [e for e in sent if not e["accepted"]])
        self.assertEqual([e for e in events if e["kind"] in ("notify", "reply")], [])
        self.assertNotIn("error invoking method", stdout)
        self.assertNotIn("s3cr3t", stdout)
        self.assertNotIn("s3cr3t", json.dumps(events))


if __name__ == "__main__":
    if not os.access(BIN, os.X_OK):
        print("no back end at %s" % BIN)
        sys.exit(77)
    unittest.main(verbosity=2)

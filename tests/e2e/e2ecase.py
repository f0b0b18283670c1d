"""What the end-to-end login tests share: one back end per test file, driven
through the stand-in (testbed.backend), and the checks every ended login must
pass."""
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

from testbed import backend
from testbed.backend import Backend, secrets

SETTLE = 0.4  # long enough for the clean-up's notifications to follow
NETNS_RUN = os.path.join(backend.SOURCE, "tests", "testbed", "netns-run.sh")


def main():
    if os.environ.get("TOVI_IN_NETNS") != "1":
        # Exit 77 ("skipped" to CTest), never a pass.
        name = os.path.basename(sys.argv[0])
        test = "e2e_" + name[len("test_"):-len(".py")] if name.startswith("test_") else name
        print("%s: NOT RUN: a live test starts real servers on loopback and runs only inside "
              "the private namespace. As root:\n"
              "  %s /usr/bin/python3 %s\n"
              "or from the build folder: ctest -R '^%s$' --output-on-failure"
              % (name, NETNS_RUN, os.path.abspath(sys.argv[0]), test), file=sys.stderr)
        sys.exit(77)
    if not os.access(backend.default_binary(), os.X_OK):
        print("no back end at %s" % backend.default_binary(), file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)


class LoginCase(unittest.TestCase):
    """One back end for the whole class; every case takes UUIDs of its own."""

    backend = None
    secret_texts = set()
    _uuids = 0

    @classmethod
    def start_backend(cls, env=None):
        cls.backend = Backend(env=env)
        cls.backend.set_client_info()

    @classmethod
    def stop_backend(cls):
        """Quit; the exit, the stand-in's codec and every secret are checked
        here, over everything the back end wrote during the class."""
        b = cls.backend
        if b is None:
            return []
        problems = []
        try:
            code = b.quit()
            if code != 0:
                problems.append("exit code %r" % code)
        except backend.BackendError as e:
            problems.append(str(e))
        if b.errors():
            problems.append("stand-in flagged %r" % b.errors()[:5])
        leaks = b.leaks(cls.secret_texts)
        if leaks:
            problems.append("secrets in the output: %r" % leaks)
        return problems

    @classmethod
    def account(cls, jid, host, password, resource="tovi", use_ssl=False):
        """A new account (fresh UUID) whose secrets the class checks at the end."""
        cls._uuids += 1
        uuid = "%s-%d" % (cls.__name__.lower(), cls._uuids)
        node, _, domain = jid.partition("@")
        cls.secret_texts.update(secrets(node, domain.split("/")[0], password))
        cls.backend.set_account(uuid, jid, host, password, resource, use_ssl)
        return uuid

    def call(self, method, *args):
        """The return value of a request; a map comes back as a dict."""
        since = self.backend.request(method, *args)
        ev = self.backend.wait(lambda e: e.get("kind") == "reply"
                               and e.get("method") == method + "_ret", since=since)
        ret = dict((p[0], p[1]) for p in ev["args"])["ret"]
        if isinstance(ret, dict) and list(ret) == ["map"]:
            return {k: v for k, v in ret["map"]}
        return ret

    # --- checks -------------------------------------------------------------

    def assertEnded(self, uuid, since, error=None, connected=None):
        """The login of uuid started at event ``since`` ended: exactly one
        notify_statusUpdated "Offline" (with an empty status), then at most one
        notify_connectionError, ``error`` = (name, kind, number) when given,
        and none when error is False. ``connected``: whether
        notify_accountConnectedToServer came first (None: not checked)."""
        b = self.backend
        b.wait_notify("notify_statusUpdated", since=since, accountUUID=uuid, show="Offline")
        if error:
            b.wait_notify("notify_connectionError", since=since, accountUUID=uuid)
        b.settle(SETTLE)
        evs = [(e["method"], backend.args_of(e)) for e in b.notify_events(since)
               if backend.args_of(e).get("accountUUID") == uuid
               and e["method"] != "notify_accountXmlIO"]
        offline = [i for i, (m, a) in enumerate(evs)
                   if m == "notify_statusUpdated" and a["show"] == "Offline"]
        self.assertEqual(len(offline), 1, evs)
        self.assertEqual(evs[offline[0]][1]["status"], "", evs)
        errs = [(i, a) for i, (m, a) in enumerate(evs) if m == "notify_connectionError"]
        self.assertLessEqual(len(errs), 1, evs)
        if error:
            self.assertEqual(len(errs), 1, evs)
            i, a = errs[0]
            self.assertEqual((a["error_name"], a["error_kind"], a["error_code"]), tuple(error),
                             evs)
            self.assertGreater(i, offline[0], "the error comes after the Offline status")
        elif error is False:
            self.assertEqual(errs, [], evs)
        if connected is not None:
            conn = [i for i, (m, _) in enumerate(evs) if m == "notify_accountConnectedToServer"]
            self.assertEqual(len(conn), 1 if connected else 0, evs)
            if connected:
                self.assertLess(conn[0], offline[0], evs)
        return evs

    def assertLoggedIn(self, uuid, since, show="Online", status=""):
        """notify_accountConnectedToServer (loopback both ends), then one
        notify_statusUpdated with show and status; nothing Offline."""
        b = self.backend
        conn = b.wait_notify("notify_accountConnectedToServer", since=since, accountUUID=uuid)
        up = b.wait_notify("notify_statusUpdated", since=since, accountUUID=uuid)
        self.assertEqual((up["show"], up["status"]), (show, status),
                         b.notifies("notify_connectionError", since, accountUUID=uuid))
        self.assertEqual(conn["remote_address"], "127.0.0.1")
        self.assertEqual(conn["local_address"], "127.0.0.1")
        evs = [e["method"] for e in b.notify_events(since)
               if backend.args_of(e).get("accountUUID") == uuid
               and e["method"] in ("notify_accountConnectedToServer", "notify_statusUpdated")]
        self.assertEqual(evs[:2], ["notify_accountConnectedToServer", "notify_statusUpdated"])
        return conn

    def xml_out(self, uuid, since=0):
        """The XML the account wrote, joined."""
        return "".join(a["xml"] for a in self.backend.notifies("notify_accountXmlIO", since,
                                                              accountUUID=uuid)
                       if a.get("inbound") is False)

    def xml_in(self, uuid, since=0):
        return "".join(a["xml"] for a in self.backend.notifies("notify_accountXmlIO", since,
                                                              accountUUID=uuid)
                       if a.get("inbound") is True)


class Child:
    """A peer process driven by lines on its stdin; a thread reads its output,
    ``parse`` turns each line into what ``seen`` keeps."""

    what = "the child"  # for the failure text
    timeout = 15

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def parse(self, line):
        return line

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(self.parse(line.strip()))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, pred, timeout=None, since=0):
        """The first output from index ``since`` on that fits pred."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        i = since
        while True:
            while i < len(self.seen):
                if pred(self.seen[i]):
                    return self.seen[i]
                i += 1
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%s printed nothing fitting; saw %r"
                                     % (self.what, self.seen[since:]))
            try:
                self.seen.append(self.events.get(timeout=left))
            except queue.Empty:
                pass

    def drain(self):
        """Everything printed so far."""
        while True:
            try:
                self.seen.append(self.events.get_nowait())
            except queue.Empty:
                return self.seen

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

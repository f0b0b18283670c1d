"""The back end under the stand-in interface library, driven from Python.

    b = backend.Backend()                      # build/bin/tovi-backend, events on a pipe
    b.set_account("a1", "alice@localhost", "127.0.0.1", "secret", "tovi", True)
    b.set_status("a1", "Online")
    b.wait_notify("notify_statusUpdated", accountUUID="a1", show="Online")
    b.set_status("a1", "Offline")
    b.quit()                                   # systemQuit; waits for the exit code
    assert not b.leaks(secrets("alice", "localhost", "secret"))

Requests go to the stand-in's standard input as JSON lines (README, "The
stand-in's line format"); events come back on a descriptor of their own and
are read by a thread, so a test can wait for them with a timeout while the
back end runs. Standard output (the back end's diagnostics) and standard
error are kept whole for the secret checks. Every event is also handed to
``on_event``, and every request to ``on_request`` as it goes (the request
object, or None for a raw line that holds none); the main job's transcript
uses both. Works outside the namespace too; only the peers the
test talks to need it.
"""
import base64
import json
import os
import subprocess
import threading
import time
from xml.sax.saxutils import escape, quoteattr

TIMEOUT = 20.0
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))


def default_binary():
    """$TOVI_BIN_DIR/tovi-backend (CTest sets it), else the normal build's."""
    return os.path.join(os.environ.get("TOVI_BIN_DIR", os.path.join(SOURCE, "build", "bin")),
                        "tovi-backend")


class BackendError(AssertionError):
    pass


class Backend:
    def __init__(self, args=(), binary=None, env=None, on_event=None, log_checks=False,
                 on_request=None):
        self.binary = binary or default_binary()
        if not os.access(self.binary, os.X_OK):
            raise BackendError("no back end at %s" % self.binary)
        self.events = []  # parsed events, in arrival order
        self.lines = []  # the same, as the text the stand-in wrote
        self.times = []  # time.monotonic() at which each event was read
        self.stdout = b""
        self.stderr = b""
        self.on_event = on_event
        self.on_request = on_request
        self._cond = threading.Condition()
        rfd, wfd = os.pipe()
        cmd = [self.binary, "--ui-in=-", "--ui-out=fd:%d" % wfd, "--ui-stay"]
        if log_checks:
            cmd.append("--ui-log-checks")
        cmd += list(args)
        e = dict(os.environ)
        e.update(env or {})
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=(wfd,), env=e)
        os.close(wfd)
        self._threads = [threading.Thread(target=self._read_events, args=(rfd,), daemon=True),
                         threading.Thread(target=self._read_out, args=("stdout",), daemon=True),
                         threading.Thread(target=self._read_out, args=("stderr",), daemon=True)]
        for t in self._threads:
            t.start()
        self.code = None
        self._line = 0  # input lines written, as the stand-in numbers them

    # --- reading ------------------------------------------------------------

    def _read_events(self, fd):
        with os.fdopen(fd, "rb") as f:
            for raw in f:
                text = raw.decode("utf-8", errors="replace").rstrip("\n")
                if not text.strip():
                    continue
                try:
                    ev = json.loads(text)
                except ValueError:
                    ev = {"kind": "unreadable", "text": text}
                with self._cond:
                    self.times.append(time.monotonic())
                    self.lines.append(text)
                    self.events.append(ev)
                    self._cond.notify_all()
                if self.on_event:
                    self.on_event(ev)
        with self._cond:
            self._cond.notify_all()

    def _read_out(self, name):
        stream = getattr(self.proc, name)
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            if not chunk:
                break
            with self._cond:
                setattr(self, name, getattr(self, name) + chunk)

    def mark(self):
        """The number of events so far: pass it as ``since`` to look only at later ones."""
        with self._cond:
            return len(self.events)

    def time_of(self, event):
        """When ``event`` (one of self.events) was read, in time.monotonic()."""
        with self._cond:
            return self.times[next(i for i, e in enumerate(self.events) if e is event)]

    def wait(self, pred, timeout=TIMEOUT, since=0, what="an event"):
        """The first event from index ``since`` on that satisfies pred; raises on timeout."""
        deadline = time.monotonic() + timeout
        i = since
        with self._cond:
            while True:
                while i < len(self.events):
                    if pred(self.events[i]):
                        return self.events[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and i >= len(self.events)):
                    break
                self._cond.wait(min(left, 0.2))
        raise BackendError("no %s within %.1f s; last events:\n%s" %
                           (what, timeout, "\n".join(self.lines[-15:])))

    def wait_notify(self, method, timeout=TIMEOUT, since=0, **match):
        """The arguments (a dict) of the first notification ``method`` whose
        arguments include ``match``."""
        ev = self.wait(lambda e: e.get("kind") == "notify" and e.get("method") == method
                       and _matches(args_of(e), match),
                       timeout, since, "%s %r" % (method, match))
        return args_of(ev)

    def notifies(self, method=None, since=0, **match):
        """Arguments of every notification so far (of ``method``, including ``match``)."""
        with self._cond:
            evs = self.events[since:]
        return [args_of(e) for e in evs if e.get("kind") == "notify"
                and (method is None or e.get("method") == method)
                and _matches(args_of(e), match)]

    def notify_events(self, since=0):
        with self._cond:
            return [e for e in self.events[since:] if e.get("kind") == "notify"]

    def errors(self):
        """Events in which the stand-in flagged something (its codec or a request)."""
        with self._cond:
            return [e for e in self.events if e.get("kind") in ("error", "unreadable")]

    def settle(self, seconds=0.3):
        """Lets queued notifications arrive."""
        time.sleep(seconds)

    # --- requests -----------------------------------------------------------

    def request(self, call, *args, thread=None, check=True):
        """Sends one request; args are (name, value) pairs in order. Returns the
        event count before it, so a test can wait for what follows. With
        ``check`` it first waits for the stand-in's "sent" event of the line
        and raises when the back end refused the call."""
        obj = {"call": call}
        if args:
            obj["args"] = [[n, v] for n, v in args]
        if thread:
            obj["thread"] = thread
        mark = self.mark()
        self._line += 1
        line = self._line
        if self.on_request:
            self.on_request(obj)
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        self.proc.stdin.flush()
        if check:
            sent = self.wait(lambda e: e.get("kind") in ("sent", "error")
                             and e.get("line") == line, since=mark,
                             what="the stand-in's report of line %d (%s)" % (line, call))
            if sent.get("kind") == "error" or not sent.get("accepted"):
                raise BackendError("the back end refused %s: %r" % (call, sent))
        return mark

    def raw_line(self, text):
        """Writes one line as it is."""
        self._line += 1
        if self.on_request:
            try:
                obj = json.loads(text)
            except ValueError:
                obj = None
            self.on_request(obj if isinstance(obj, dict) and "call" in obj else None)
        self.proc.stdin.write((text.rstrip("\n") + "\n").encode())
        self.proc.stdin.flush()

    def set_client_info(self, name="Tovi e2e", version="0.1", os_name="Linux",
                        caps_node="http://tovi.example/caps", caps_version="0.1"):
        return self.request("setClientInfo", ("client_name", name), ("client_version", version),
                            ("os_name", os_name), ("caps_node", caps_node),
                            ("caps_version", caps_version))

    def set_account(self, uuid, jid, host, password, resource="tovi", use_ssl=False):
        return self.request("setAccount", ("uuid", uuid), ("jid", jid), ("host", host),
                            ("pass", password), ("resource", resource), ("use_ssl", use_ssl))

    def set_status(self, uuid, show, status="", save=False, also_message=False):
        return self.request("setStatus", ("accountUUID", uuid), ("show", show),
                            ("status", status), ("saveToServer", save),
                            ("alsoSaveStatusMessage", also_message))

    def send_xml(self, uuid, xml):
        return self.request("accountSendXml", ("accountUUID", uuid), ("xml", xml))

    def remove_account(self, uuid):
        return self.request("removeAccount", ("uuid", uuid))

    # --- the usual sequences ------------------------------------------------

    def login(self, uuid, show="Online", status="", timeout=TIMEOUT):
        """setStatus and the two notifications of a good login, in order;
        returns (connected args, status args)."""
        since = self.set_status(uuid, show, status)
        conn = self.wait_notify("notify_accountConnectedToServer", timeout, since,
                                accountUUID=uuid)
        up = self.wait_notify("notify_statusUpdated", timeout, since, accountUUID=uuid)
        if up["show"] == "Offline":
            err = self.notifies("notify_connectionError", since, accountUUID=uuid)
            raise BackendError("login of %s ended Offline: %r" % (uuid, err))
        return conn, up

    def logout(self, uuid, timeout=TIMEOUT):
        since = self.set_status(uuid, "Offline")
        return self.wait_notify("notify_statusUpdated", timeout, since, accountUUID=uuid,
                                show="Offline")

    # --- the end ------------------------------------------------------------

    def quit(self, timeout=TIMEOUT):
        """systemQuit, then the end of input; returns the exit code."""
        if self.proc.poll() is None:
            try:
                self.request("systemQuit", check=False)
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=TIMEOUT):
        try:
            self.code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise BackendError("back end did not end within %.0f s" % timeout)
        for t in self._threads:
            t.join(5)
        return self.code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.code = self.proc.wait()
        for t in self._threads:
            t.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                self.quit()
            except BackendError:
                pass

    # --- secrets ------------------------------------------------------------

    def leaks(self, secrets):
        """Where any of the texts ``secrets`` shows up in what the back end
        wrote: standard output and error, the raw event lines and every value
        inside the events (XML traces included). [(where, secret)]."""
        with self._cond:
            places = [("stdout", self.stdout.decode("utf-8", errors="replace")),
                      ("stderr", self.stderr.decode("utf-8", errors="replace")),
                      ("events", "\n".join(self.lines))]
            places += [("event %d" % i, v) for i, e in enumerate(self.events)
                       for v in _strings(e)]
        return sorted({(w, s) for w, text in places for s in secrets if s and s in text})


def args_of(event):
    a = event.get("args")
    if isinstance(a, list):
        return {p[0]: p[1] for p in a if isinstance(p, list) and len(p) == 2}
    return {}


def _matches(args, match):
    return all(args.get(k) == v for k, v in match.items())


def _strings(obj):
    if isinstance(obj, str):
        yield obj
    elif isinstance(obj, dict):
        for v in obj.values():
            yield from _strings(v)
    elif isinstance(obj, list):
        for v in obj:
            yield from _strings(v)


def secrets(node, domain, password):
    """The texts that must never leave the back end for this login: the
    password as it is, as XML and JSON escape it, and the Base64 of every
    SASL PLAIN message that could carry it (with and without an authorisation
    identity)."""
    out = {password, escape(password), quoteattr(password)[1:-1],
           json.dumps(password)[1:-1]}
    for authzid in ("", node + "@" + domain, domain):
        msg = ("%s\0%s\0%s" % (authzid, node, password)).encode()
        out.add(base64.b64encode(msg).decode())
    return sorted(s for s in out if s)

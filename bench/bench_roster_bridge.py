"""Roster benchmark through the bridge: an account whose roster holds N items,
every contact online (a component answers each presence probe), beside
slixmpp on the same local Prosody in the same run, for N = 5,000, 10,000 and
20,000 (or --counts).

    tests/testbed/netns-run.sh /usr/bin/python3 bench/bench_roster_bridge.py [--counts 5000,...]
        [--repeat R]

For the back end, from the roster request in the XML trace to the last
notify_rosterEntryChanged (the last rosterEntryAdded when no entry changed)
and to the last notify_presenceUpdated that is not
"Offline" (every entry added and present), with the back end's peak memory
(VmHWM) and its CPU time for the whole run. The fixed 5000 ms wait between
the session and the roster request is printed apart. For slixmpp (in a
process of its own), from its roster request to the roster answer handled
and to the last contact's available presence, with its peak RSS. Both log in
with TLS (the back end straight to the TLS port, slixmpp with STARTTLS). Each
run prints its figures as it ends; the table shows medians of --repeat runs.
"""
import argparse
import re
import asyncio
import json
import logging
import os
import resource
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "testbed"))

from testbed import TestbedError, backend, rosterbench, stop  # noqa: E402
from benchproc import medians  # noqa: E402

WAIT_MS = 5000


def proc_figures(pid):
    """(VmHWM in kB, CPU seconds) of a running process."""
    hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return hwm, (int(fields[11]) + int(fields[12])) / tick


class Watch:
    """Counts the roster and presence notifications as the reader thread gets them."""

    def __init__(self, count):
        self.count = count
        self.lock = threading.Lock()
        self.added, self.changed, self.present = set(), set(), set()
        self.t_added = self.t_changed = self.t_present = None
        self.t_session = self.t_request = None
        self.session_id = self.request_id = None
        self.t_answer = self.t_own = None
        self.done = threading.Event()

    def __call__(self, ev):
        if ev.get("kind") != "notify":
            return
        now = time.monotonic()
        m = ev.get("method")
        if m == "notify_accountXmlIO":
            a = backend.args_of(ev)
            xml = a.get("xml", "")
            if self.t_request is None:
                if a.get("inbound") is False and "xmpp-session" in xml:
                    self.session_id = re.search(r"id=['\"]([^'\"]+)", xml).group(1)
                elif (a.get("inbound") is True and self.session_id and self.t_session is None
                      and ("id='%s'" % self.session_id in xml
                           or 'id="%s"' % self.session_id in xml)):
                    self.t_session = now
                elif a.get("inbound") is False and "jabber:iq:roster" in xml:
                    self.t_request = now
                    self.request_id = re.search(r"id=['\"]([^'\"]+)", xml).group(1)
            elif self.t_answer is None and a.get("inbound") is True and xml.startswith("<iq") \
                    and re.search(r"id=['\"]%s['\"]" % re.escape(self.request_id), xml[:300]):
                self.t_answer = now
            elif self.t_own is None and a.get("inbound") is False \
                    and xml.startswith("<presence"):
                self.t_own = now
            return
        if m == "notify_rosterEntryAdded":
            self.added.add(backend.args_of(ev).get("entry_id"))
            self.t_added = now
        elif m == "notify_rosterEntryChanged":
            self.changed.add(backend.args_of(ev).get("entry_id"))
            self.t_changed = now
        elif m == "notify_presenceUpdated":
            a = backend.args_of(ev)
            if a.get("show") != "Offline":
                self.present.add(a.get("entry_id"))
                self.t_present = now
        else:
            return
        if len(self.added) >= self.count and len(self.present) >= self.count:
            self.done.set()


# The figures the watch reads of the roster and presence notifications, taken
# from the event line by pattern: the stand-in writes them in a fixed form.
ROSTER_LINE = re.compile(rb'^\{"kind":"notify","method":"(notify_rosterEntry(?:Added|Changed)'
                         rb'|notify_presenceUpdated)","args":\[(?:\["contact_id",-?\d+\],)?'
                         rb'\["entry_id",(-?\d+)\](?:,\["show","([^"\\]*)"\])?')


class Reader(backend.Backend):
    """The test bed's driver with a leaner reader: the XML trace of the
    presence flood is stamped but not parsed, and the roster and presence
    notifications are read by pattern, so the reading thread keeps up with the
    back end (a full parse of every line made it the slow part)."""

    def __init__(self, watch, **kw):
        self.watch = watch
        super().__init__(on_event=watch, **kw)

    def _read_events(self, fd):
        skipped = {"kind": "notify", "method": "notify_accountXmlIO", "args": []}
        with os.fdopen(fd, "rb", buffering=1 << 20) as f:
            for raw in f:
                m = ROSTER_LINE.match(raw)
                if m:
                    args = [["entry_id", int(m.group(2))]]
                    if m.group(3) is not None:
                        args.append(["show", m.group(3).decode()])
                    ev = {"kind": "notify", "method": m.group(1).decode(), "args": args}
                elif self.watch.t_own is not None and b'"notify_accountXmlIO"' in raw[:80]:
                    ev = skipped
                else:
                    try:
                        ev = json.loads(raw)
                    except ValueError:
                        ev = {"kind": "unreadable", "text": raw.decode("utf-8", "replace")}
                with self._cond:
                    self.times.append(time.monotonic())
                    self.lines.append("")
                    self.events.append(ev)
                    self._cond.notify_all()
                self.on_event(ev)
        with self._cond:
            self._cond.notify_all()


def bridge_run(server, count):
    w = Watch(count)
    b = Reader(w)
    try:
        b.set_client_info()
        b.set_account("bench", "alice@localhost", "127.0.0.1", "alice-secret", "bench", True)
        b.set_status("bench", "Online")
        if not w.done.wait(WAIT_MS / 1000 + 60 + count / 200):
            raise TestbedError("%d entries added, %d present of %d"
                               % (len(w.added), len(w.present), count))
        time.sleep(2.0)  # anything later still counts as the last
        hwm, cpu = proc_figures(b.proc.pid)
        since = b.set_status("bench", "Offline")
        b.wait_notify("notify_statusUpdated", since=since, accountUUID="bench", show="Offline",
                      timeout=60)
        code = b.quit(timeout=60)
        if code != 0:
            raise TestbedError("back end exit %r" % code)
    finally:
        if b.proc.poll() is None:
            b.kill()
    return {"wait_ms": (w.t_request - w.t_session) * 1000,
            "added_ms": (w.t_added - w.t_request) * 1000,
            "changed_n": len(w.changed),
            "answer_ms": (w.t_answer - w.t_request) * 1000,
            "own_ms": (w.t_own - w.t_request) * 1000,
            "roster_ms": ((w.t_changed or w.t_added) - w.t_request) * 1000,
            "presence_ms": (w.t_present - w.t_request) * 1000,
            "hwm_kb": hwm, "cpu_s": cpu}


def slixmpp_child(port, ca, count):
    """In a process of its own: sam's login, timed from the roster request."""
    from testbed.peer import client  # noqa: E402

    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    c = client("sam@localhost/bench", "sam-secret", ca)
    loop = asyncio.get_event_loop()
    out, seen, t = {}, set(), {}

    def session_start(_):
        def got_roster(*_):
            out["roster_ms"] = (time.monotonic() - t["req"]) * 1000
        t["req"] = time.monotonic()
        c.get_roster(callback=got_roster)
        c.send_presence()

    def available(p):
        if p["from"].domain != rosterbench.DOMAIN:
            return
        seen.add(p["from"].bare)
        if len(seen) >= count and "presence_ms" not in out:
            out["presence_ms"] = (time.monotonic() - t["req"]) * 1000
            c.disconnect()

    c.add_event_handler("session_start", session_start)
    c.add_event_handler("presence_available", available)
    c.add_event_handler("disconnected", lambda *_: loop.stop())
    c.connect(address=("127.0.0.1", port))
    loop.call_later(60 + count / 100, loop.stop)
    loop.run_forever()
    u = resource.getrusage(resource.RUSAGE_SELF)
    out["hwm_kb"] = u.ru_maxrss
    out["cpu_s"] = u.ru_utime + u.ru_stime
    print(json.dumps(out))


def slixmpp_run(server, count):
    env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "tests", "testbed"))
    p = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--slixmpp-child",
                        str(server["port"]), server["ca"], str(count)],
                       stdout=subprocess.PIPE, env=env, timeout=120 + count / 50)
    lines = p.stdout.decode().strip().splitlines()
    r = json.loads(lines[-1]) if lines else {}
    if "presence_ms" not in r:
        raise TestbedError("slixmpp did not finish: %r" % r)
    return r


def main(argv):
    if argv[:1] == ["--slixmpp-child"]:
        slixmpp_child(int(argv[1]), argv[2], int(argv[3]))
        return 0
    p = argparse.ArgumentParser(prog="bench_roster_bridge")
    p.add_argument("--counts", default="5000,10000,20000")
    p.add_argument("--repeat", type=int, default=3, help="runs of each count, medians shown (3)")
    a = p.parse_args(argv)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    if os.environ.get("TOVI_IN_NETNS") != "1":
        print("run inside tests/testbed/netns-run.sh", file=sys.stderr)
        return 77
    rows = []
    for count in [int(x) for x in a.counts.split(",")]:
        runs = []
        for i in range(a.repeat):
            server = rosterbench.start(count, users=("alice", "sam"))
            try:
                t, s = bridge_run(server, count), slixmpp_run(server, count)
            finally:
                stop(server["component_pid"])
                stop(server["pid"])
            runs.append((t, s))
            print("%d items, run %d: tovi roster %.0f ms, %.0f kB; slixmpp roster %.0f ms, %.0f kB"
                  % (count, i + 1, t["roster_ms"], t["hwm_kb"], s["roster_ms"], s["hwm_kb"]),
                  flush=True)
        t, s = medians(runs)
        rows.append((count, t, s))

    print("Roster through the bridge, every contact online, local Prosody (TLS); medians of %d"
          % a.repeat)
    print("times from the roster request; tovi's fixed wait before it printed apart")
    print("%7s  %-26s %12s %12s %6s  %s" % ("items", "figure", "tovi", "slixmpp", "ratio", "goal"))
    goals = {"roster_ms": 0.5, "hwm_kb": 1.0}
    for count, t, s in rows:
        for name, key, unit in (("last rosterEntryChanged", "roster_ms", "ms"),
                                ("last presence", "presence_ms", "ms"),
                                ("peak memory", "hwm_kb", "kB"),
                                ("CPU time (whole run)", "cpu_s", "s")):
            fmt = "%10.2f %s" if unit == "s" else "%10.0f %s"
            ratio = t[key] / s[key] if s[key] else 0
            goal = ""
            if key in goals and count == rows[0][0]:
                limit = goals[key]
                ok = ratio <= limit if key == "roster_ms" else ratio < limit
                goal = "%s %.1fx slixmpp: %s" % ("<=" if key == "roster_ms" else "<", limit,
                                                 "met" if ok else "NOT met")
            print("%7d  %-26s %12s %12s %6.2f  %s"
                  % (count, name, fmt % (t[key], unit), fmt % (s[key], unit), ratio, goal))
        print("%7d  %-26s %10.0f ms; last rosterEntryAdded %.0f ms; %d entries changed"
              % (count, "wait before the request", t["wait_ms"], t["added_ms"],
                 t["changed_n"]))
        print("%7s  tovi: roster answer in the trace at %.0f ms, own presence sent at %.0f ms"
              % ("", t["answer_ms"], t["own_ms"]))
    if len(rows) > 1:
        base_n, base, _ = rows[0]
        for count, t, _ in rows[1:]:
            f = count / base_n
            print("growth %dx items: roster %.2fx, presence %.2fx, memory %.2fx (linear: %.0fx)"
                  % (f, t["roster_ms"] / base["roster_ms"], t["presence_ms"] / base["presence_ms"],
                     t["hwm_kb"] / base["hwm_kb"], f))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Side by side: this back end's XMPP::Client, QXmpp and slixmpp on the same
jobs, in one run against one local Prosody (STARTTLS, SCRAM-SHA-256 only,
Nagle off):

    tests/testbed/netns-run.sh /usr/bin/python3 bench/bench_peers.py
        [-n 10000] [--rosters 5000,10000] [--logins 15] [--repeat 3]
        [--jobs messages,roster,login,local]

Each client runs in a driver process of its own (bench_peer_tovi,
bench_peer_qxmpp, and this file with --driver for slixmpp) that logs in and
then does what it is told on its standard input; its CPU time is read from
/proc (every thread) around each job, its peak memory from VmHWM.

- messages: a slixmpp peer sends N chat messages to the client (CPU from the
  request to the last message read), then the client sends N to the peer (CPU
  from the first send to the last message the peer read). Prosody's single
  thread sets the wall rate, so the figure is the client's CPU per message.
- roster: an account whose roster holds 5,000 (10,000) items written into
  Prosody's storage, every contact online (a component answers each probe):
  time from the connect to the whole roster and to every contact's presence,
  the CPU of that time, and the peak memory of the process.
- login: connect to the session established (each library's own "logged in"
  event), the median of --logins runs in one process.
- local: bench_xmlstream and bench_codec (no server), their goal lines.

QXmpp (scripts/setup-bench.sh installs it) is left out when its driver was
not built. The drivers come from $TOVI_BIN_DIR, else this tree's build/bin.
BENCH_PERF=DIR records a perf profile (with call graphs) of this back end's
driver in each job into DIR; BENCH_TRACE=FILE keeps its stream trace (both
outside $TMPDIR: the namespaced run removes its temporary folder at its end).
"""
import argparse
import asyncio
import json
import logging
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "testbed"))

from testbed import TestbedError, peer, prosody, rosterbench, stop  # noqa: E402
from testbed.reaper import watched  # noqa: E402
from benchproc import cpu_seconds, last_line_is, line_count, medians, peak_kb  # noqa: E402

CLIENTS = ("tovi", "qxmpp", "slixmpp")
TITLES = {"tovi": "this back end", "qxmpp": "QXmpp", "slixmpp": "slixmpp"}
CONTACTS = rosterbench.DOMAIN
SASL = 'disable_sasl_mechanisms = { "PLAIN", "SCRAM-SHA-1" }'


def bin_dir():
    return os.environ.get("TOVI_BIN_DIR") or os.path.join(SOURCE, "build", "bin")


# --- the slixmpp driver (runs in a process of its own) -----------------------

def slixmpp_driver(argv):
    import slixmpp  # noqa: F401  (only Debian's /usr/bin/python3 has it)
    from testbed.peer import client

    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    job, host, port, jid, password, ca = argv[:6]
    rest = argv[6:]
    port = int(port)
    loop = asyncio.get_event_loop()

    def report(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    handlers = {}
    pending = [b""]

    def on_stdin():
        data = os.read(0, 256)
        if not data:
            loop.remove_reader(0)
            handlers.get("quit", loop.stop)()
            return
        pending[0] += data
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            cmd = line.strip().decode()
            if cmd in handlers:
                handlers[cmd]()
            elif cmd == "quit":
                loop.stop()

    loop.add_reader(0, on_stdin)

    def new_client():
        c = client(jid, password, ca)
        c.add_event_handler("failed_auth", lambda *_: report("error authentication failed"))
        return c

    if job == "messages":
        peer_jid, count = rest[0], int(rest[1])
        c = new_client()
        got = [0]

        def message(m):
            body = m["body"]
            if body == "flood done":
                report("recv-done %d" % got[0])
            elif body.startswith("flood "):
                got[0] += 1

        def recv():
            got[0] = 0
            c.send_message(mto=peer_jid, mbody="flood", mtype="chat")

        def send():
            for i in range(count):
                c.send_message(mto=peer_jid, mbody="m %d" % i, mtype="chat")
            c.send_message(mto=peer_jid, mbody="send done", mtype="chat")
            report("sent")

        def session_start(_):
            c.send_presence()
            report("ready")

        c.add_event_handler("session_start", session_start)
        c.add_event_handler("message", message)
        handlers.update(recv=recv, send=send)
        c.connect(address=(host, port))
    elif job == "roster":
        count, domain = int(rest[0]), rest[1]
        c = new_client()
        out, seen = {}, set()
        t0 = [0.0]

        def done():
            if "roster_ms" in out and "presence_ms" in out:
                report(json.dumps(out))

        def got_roster(*_):
            out["roster_ms"] = (time.monotonic() - t0[0]) * 1000
            out["items"] = len(c.client_roster)
            done()

        def session_start(_):
            c.get_roster(callback=got_roster)
            c.send_presence()

        def available(p):
            j = p["from"]
            if "presence_ms" in out or j.domain != domain:
                return
            seen.add(j.bare)
            if len(seen) == count:
                out["presence_ms"] = (time.monotonic() - t0[0]) * 1000
                done()

        def go():
            t0[0] = time.monotonic()
            c.connect(address=(host, port))

        c.add_event_handler("session_start", session_start)
        c.add_event_handler("presence_available", available)
        handlers.update(go=go)
        report("ready")
    else:
        runs = int(rest[0])
        times = []

        def one():
            if len(times) == runs:
                report(json.dumps({"login_ms": times}))
                return
            c = new_client()
            t0 = time.monotonic()

            def session_start(_):
                times.append((time.monotonic() - t0) * 1000)
                c.disconnect()

            c.add_event_handler("session_start", session_start)
            c.add_event_handler("disconnected", lambda *_: loop.call_soon(one))
            c.connect(address=(host, port))

        handlers.update(go=one)
        report("ready")
    loop.call_later(3600, loop.stop)
    loop.run_forever()
    return 0


# --- the orchestrator ---------------------------------------------------------

class Driver:
    """One client in a process of its own, driven line by line."""

    def __init__(self, kind, job, server, jid, password, *rest):
        if kind == "slixmpp":
            cmd = ["/usr/bin/python3", os.path.abspath(__file__), "--driver"]
        else:
            cmd = [os.path.join(bin_dir(), "bench_peer_" + kind)]
        cmd += [job, "127.0.0.1", str(server["port"]), jid, password, server["ca"]]
        cmd += [str(r) for r in rest]
        self.kind, self.job = kind, job
        self.log = os.path.join(server["dir"], "driver-%s-%s.log" % (kind, job))
        with open(self.log, "ab") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.perf = None
        folder = os.environ.get("BENCH_PERF")
        if folder and kind == "tovi":
            # Attached from outside, so the driver's own CPU figures stay its own.
            os.makedirs(folder, exist_ok=True)
            out = os.path.join(folder, "%s-%s-%d.data" % (kind, job, self.proc.pid))
            self.perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", out, "-p",
                                          str(self.proc.pid)], stdout=subprocess.DEVNULL)

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def log_tail(self, lines=15):
        # The run's temporary folder goes with it: show the log here.
        try:
            with open(self.log, "rb") as f:
                text = f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return "(no log)"
        return "\n".join(text[-lines:])

    def send(self, cmd):
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()

    def expect(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = False
            if line is None or line is False or line.startswith("error"):
                what = ("timed out" if line is False else "ended" if line is None
                        else line)
                raise TestbedError("%s driver (%s) waiting for %r: %s; its log ends:\n%s"
                                   % (self.kind, self.job, prefix, what, self.log_tail()))
            if line.startswith(prefix):
                return line

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def peak_kb(self):
        return peak_kb(self.proc.pid)

    def close(self):
        if self.perf:
            self.perf.send_signal(2)  # SIGINT: perf writes its file and ends
            self.perf.wait(60)
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.stdin.close()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def run_messages(server, bob, kind, n):
    d = Driver(kind, "messages", server, "%smsg@localhost/bench" % kind,
               server["users"][kind + "msg"], bob["jid"], n)
    try:
        d.expect("ready", 30)
        time.sleep(0.3)
        c0 = d.cpu()
        d.send("recv")
        got = int(d.expect("recv-done", 300).split()[1])
        recv = d.cpu() - c0
        if got != n:
            raise TestbedError("%s received %d of %d messages" % (kind, got, n))
        time.sleep(0.3)
        base = line_count(bob["messages"])
        c0 = d.cpu()
        d.send("send")
        deadline = time.monotonic() + 300
        while not last_line_is(bob["messages"], "send done"):
            if time.monotonic() > deadline or d.proc.poll() is not None:
                raise TestbedError("the peer read %d of %d messages from %s"
                                   % (line_count(bob["messages"]) - base, n + 1, kind))
            time.sleep(0.01)
        send = d.cpu() - c0
        sent = line_count(bob["messages"]) - base - 1
        if sent != n:
            raise TestbedError("the peer read %d of %d messages from %s" % (sent, n, kind))
    finally:
        d.close()
    return {"recv_us": recv * 1e6 / n, "send_us": send * 1e6 / n}


def run_roster(server, kind, count):
    user = "%sr%d" % (kind, count)
    d = Driver(kind, "roster", server, user + "@localhost/bench", server["users"][user], count,
               CONTACTS)
    try:
        d.expect("ready", 30)
        before = d.peak_kb()
        c0 = d.cpu()
        d.send("go")
        r = json.loads(d.expect("{", 300))
        r["cpu_s"] = d.cpu() - c0
        r["peak_kb"] = d.peak_kb()
        r["before_kb"] = before
        if r.get("items") != count:
            raise TestbedError("%s holds %r of %d roster items" % (kind, r.get("items"), count))
    finally:
        d.close()
    return r


def run_login(server, kind, runs):
    d = Driver(kind, "login", server, "%smsg@localhost/login" % kind,
               server["users"][kind + "msg"], runs)
    try:
        d.expect("ready", 30)
        d.send("go")
        times = json.loads(d.expect("{", 30 + runs * 10))["login_ms"]
    finally:
        d.close()
    return {"median_ms": statistics.median(times), "best_ms": min(times)}


def run_local(name, args=()):
    exe = os.path.join(bin_dir(), name)
    if not os.access(exe, os.X_OK):
        return ["%s: not built (%s)" % (name, exe)]
    r = subprocess.run([exe] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=600)
    out = r.stdout.decode("utf-8", "replace").rstrip().splitlines()
    if r.returncode != 0:
        out.append("%s: exit %d" % (name, r.returncode))
    return out


def start_server(kinds, counts, n):
    users = {"bob": "bench-Pw-" + os.urandom(4).hex()}
    for k in kinds:
        users[k + "msg"] = "bench-Pw-" + os.urandom(4).hex()
        for c in counts:
            users["%sr%d" % (k, c)] = "bench-Pw-" + os.urandom(4).hex()
    server = prosody.start(users=users, components={CONTACTS: rosterbench.SECRET}, trust=True,
                           extra=SASL, timeout=120.0)
    pids = [server["pid"]]
    try:
        for k in kinds:
            for c in counts:
                prosody.write_roster(server["dir"], "%sr%d" % (k, c), c, contacts=CONTACTS)
        log = os.path.join(server["dir"], "component.log")
        cmd = ["/usr/bin/python3", "-m", "testbed.rosterbench", "--component",
               str(server["component_port"])]
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "tests", "testbed"))
        with open(log, "ab") as f:
            comp = subprocess.Popen(watched(cmd, None), stdin=subprocess.DEVNULL, stdout=f,
                                    stderr=f, env=env, start_new_session=True)
        pids.append(comp.pid)
        time.sleep(1.0)  # the component's handshake
        if comp.poll() is not None:
            raise TestbedError("the contacts component did not start; see %s" % log)
        bob = peer.start("bob@localhost", users["bob"], ca=server["ca"], flood=n,
                         resource="flood", lifetime=3600)
        pids.append(bob["pid"])
    except BaseException:
        for pid in pids:
            stop(pid)
        raise
    return server, bob, pids


def repeated(kinds, runs, job):
    """job(kind) for every client, runs times round-robin; the median of each figure."""
    got = {k: [] for k in kinds}
    for i in range(runs):
        for k in kinds:
            got[k].append(job(k))
            print("    run %d/%d, %s: %s" % (i + 1, runs, TITLES[k],
                                           ", ".join("%s %.4g" % kv for kv in got[k][-1].items()
                                                     if isinstance(kv[1], (int, float)))),
                  flush=True)
    return {k: medians(rs) for k, rs in got.items()}


# --- the table ------------------------------------------------------------------

def fmt(v, unit):
    if v is None:
        return "-"
    if unit == "us":
        return "%.1f us" % v
    if unit == "ms":
        return "%.0f ms" % v
    if unit == "s":
        return "%.2f s" % v
    if unit == "MB":
        return "%.1f MB" % (v / 1024.0)
    if unit == "x":
        return "%.2fx" % v
    return str(v)


def verdict(ok):
    return "-" if ok is None else ("met" if ok else "NOT met")


def lowest(values):
    vals = [v for v in values if v is not None]
    return min(vals) if vals else None


class Table:
    """Prints each row as soon as its job has been measured; a goal compares this
    back end's figure with a reference (a peer's figure times a factor, or a fixed
    bound) and shows the ratio."""

    LINE = "  %-40s %14s %10s %10s   %-18s %6s  %s"

    def __init__(self, kinds, res):
        self.kinds, self.res = kinds, res
        self.started = False

    def header(self):
        if not self.started:
            print(self.LINE % ("job", *[TITLES[k] for k in CLIENTS], "goal", "ratio", ""))
            print("  (ratio: this back end's figure over the peer's the goal names)", flush=True)
            self.started = True

    def get(self, job, kind, key):
        r = self.res.get(job, {}).get(kind)
        return None if r is None else r.get(key)

    def figure(self, job, key):
        return {k: self.get(job, k, key) for k in CLIENTS}

    def row(self, label, vals, unit, goal="", reference=None, factor=1.0, strict=False,
            bound=None):
        # ratio: ours / the reference peer's figure; the goal: at most factor times it
        # (below it when strict), or at most a fixed bound.
        self.header()
        ours = vals.get("tovi")
        ref = reference(vals) if reference else None
        ratio = ok = None
        if ours is not None and ref:
            ratio = ours / ref
            ok = ours < factor * ref if strict else ours <= factor * ref
        elif ours is not None and bound is not None:
            ok = ours <= bound
        print(self.LINE % (label, *[fmt(vals.get(k), unit) if k in self.kinds else "n/a"
                                    for k in CLIENTS],
                           goal, "%.2f" % ratio if ratio is not None else "",
                           verdict(ok) if goal else ""), flush=True)

    @staticmethod
    def peer(kind):
        return lambda v: v.get(kind)

    @staticmethod
    def lower_peer(v):
        return lowest([v.get("qxmpp"), v.get("slixmpp")])

    def messages(self):
        self.row("received message, CPU/message", self.figure("messages", "recv_us"), "us",
                 "<= QXmpp", self.peer("qxmpp"))
        self.row("sent message, CPU/message", self.figure("messages", "send_us"), "us",
                 "<= QXmpp", self.peer("qxmpp"))

    def roster(self, c, first):
        job = "roster%d" % c
        self.row("roster %d: connect to full roster" % c, self.figure(job, "roster_ms"), "ms",
                 "<= 0.5x slixmpp" if first else "", self.peer("slixmpp") if first else None,
                 factor=0.5)
        self.row("roster %d: to every presence" % c, self.figure(job, "presence_ms"), "ms")
        self.row("roster %d: CPU" % c, self.figure(job, "cpu_s"), "s")
        self.row("roster %d: peak memory" % c, self.figure(job, "peak_kb"), "MB",
                 "< either peer", self.lower_peer, strict=True)
        self.row("roster %d: peak before the login" % c, self.figure(job, "before_kb"), "MB")

    def growth(self, counts):
        a, b = counts[0], counts[-1]
        # Linear: twice the items in at most 2.2 times the time (10% for noise).
        limit = 1.1 * b / float(a)
        for key, what in (("roster_ms", "time"), ("cpu_s", "CPU")):
            growth = {}
            for k in self.kinds:
                x, y = self.get("roster%d" % a, k, key), self.get("roster%d" % b, k, key)
                growth[k] = y / x if x and y else None
            self.row("roster %d -> %d, %s growth" % (a, b, what), growth, "x",
                     "<= %.1fx (linear)" % limit, bound=limit)

    def login(self, logins):
        self.row("login STARTTLS+SCRAM, median of %d" % logins,
                 self.figure("login", "median_ms"), "ms", "<= faster peer", self.lower_peer)
        self.row("login, fastest run", self.figure("login", "best_ms"), "ms")


def main(argv):
    if argv[:1] == ["--driver"]:
        return slixmpp_driver(argv[1:])
    p = argparse.ArgumentParser(prog="bench_peers.py")
    p.add_argument("-n", type=int, default=10000, help="chat messages each way (10000)")
    p.add_argument("--rosters", default="5000,10000", help="roster sizes (5000,10000)")
    p.add_argument("--logins", type=int, default=15, help="logins per client (15)")
    p.add_argument("--repeat", type=int, default=3,
                   help="runs of the message and roster jobs, medians shown (3)")
    p.add_argument("--jobs", default="messages,roster,login,local")
    a = p.parse_args(argv)
    jobs = set(a.jobs.split(","))
    counts = [int(c) for c in a.rosters.split(",") if c]
    if os.environ.get("TOVI_IN_NETNS") != "1" and jobs - {"local"}:
        print("run inside tests/testbed/netns-run.sh", file=sys.stderr)
        return 77
    kinds = [k for k in CLIENTS
             if k == "slixmpp" or os.access(os.path.join(bin_dir(), "bench_peer_" + k), os.X_OK)]
    if "tovi" not in kinds:
        print("bench_peer_tovi is not built in %s" % bin_dir(), file=sys.stderr)
        return 1
    if "qxmpp" not in kinds:
        print("QXmpp's driver is not built (scripts/setup-bench.sh, then rebuild): "
              "that column is left out")

    res = {}
    t = Table(kinds, res)
    if jobs & {"messages", "roster", "login"}:
        server, bob, pids = start_server(kinds, counts, a.n)
        print("one Prosody 0.12 on loopback: STARTTLS, SCRAM-SHA-256, Nagle off; "
              "CPU from /proc, every thread; messages and rosters: medians of %d runs"
              % a.repeat
              + ("; %d chat messages each way" % a.n if "messages" in jobs else ""), flush=True)
        try:
            if "messages" in jobs:
                res["messages"] = repeated(kinds, a.repeat,
                                           lambda k: run_messages(server, bob, k, a.n))
                t.messages()
            if "roster" in jobs:
                for c in counts:
                    res["roster%d" % c] = repeated(kinds, a.repeat,
                                                   lambda k: run_roster(server, k, c))
                    t.roster(c, c == counts[0])
                if len(counts) > 1:
                    t.growth(counts)
            if "login" in jobs:
                res["login"] = {k: run_login(server, k, a.logins) for k in kinds}
                t.login(a.logins)
        finally:
            for pid in reversed(pids):
                stop(pid)
    if "local" in jobs:
        for name in ("bench_xmlstream", "bench_codec"):
            print()
            for line in run_local(name):
                print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

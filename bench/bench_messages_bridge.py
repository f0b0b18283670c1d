"""Message benchmark through the bridge: a slixmpp peer sends N chat messages
through a local Prosody to the back end under the stand-in, then the interface
sends N with chatMessageSend; beside each the slixmpp peer's own CPU per
message doing the same job in the same run (its sending in the first phase,
its reading in the second), and bench_flood (the client stream alone, no
bridge). Both log in with TLS: the back end straight to the TLS port, the
peer with STARTTLS.

    tests/testbed/netns-run.sh /usr/bin/python3 bench/bench_messages_bridge.py [-n N] [--repeat R]

The back end's CPU (all its threads, the stand-in's included, from /proc) is
taken from the request that starts the flood to the stand-in's report of the
last message (so it holds the sorter and the notification encoded for the
interface), and from the first chatMessageSend to the last message the peer
read. The back end runs as the interface leaves it: the XML trace
notifications are part of it. Each run prints its figures as it ends; the
table shows the medians of --repeat runs (3).
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "testbed"))

from testbed import TestbedError, backend, peer, prosody, stop  # noqa: E402
from benchproc import cpu_seconds, last_line_is, line_count, medians, tree_cpu  # noqa: E402

GOAL_RATIO = 0.5  # of slixmpp's CPU for the same job
PASSWORD = {"alice": "bench-Pw-" + os.urandom(4).hex(), "bob": "bench-Pw-" + os.urandom(4).hex()}


def flood_alone(n):
    exe = os.path.join(os.environ.get("TOVI_BIN_DIR", os.path.join(HERE, "..", "build", "bin")),
                       "bench_flood")
    if not os.access(exe, os.X_OK):
        return "bench_flood: not built (%s)" % exe
    env = dict(os.environ, TOVI_SOURCE_DIR=os.path.normpath(os.path.join(HERE, "..")))
    r = subprocess.run([exe, str(n)], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=300)
    out = r.stdout.decode("utf-8", "replace").strip().splitlines()
    return out[-1] if out else "bench_flood: no output (exit %d)" % r.returncode


def run(n):
    server = prosody.start(users=PASSWORD, trust=True)
    bob = peer.start("bob@localhost", PASSWORD["bob"], ca=server.get("ca"), flood=n,
                     resource="flood", lifetime=600)
    pids = [bob["pid"], server["pid"]]
    b = backend.Backend()
    try:
        b.set_client_info()
        b.set_account("bench", "alice@localhost", "127.0.0.1", PASSWORD["alice"], "bench", True)
        since = b.set_status("bench", "Online")
        b.wait_notify("notify_statusUpdated", 30, since, accountUUID="bench", show="Online")
        time.sleep(0.5)

        # Received: bob's resource floods on the word "flood".
        since = b.mark()
        me, them = cpu_seconds(b.proc.pid), tree_cpu(bob["pid"])
        t0 = time.monotonic()
        b.send_xml("bench", "<message to='%s' type='chat'><body>flood</body></message>"
                   % bob["jid"])
        done = b.wait_notify("notify_chatMessageReceived", 300, since, plain="flood done")
        wall_recv = time.monotonic() - t0
        recv_me = cpu_seconds(b.proc.pid) - me
        recv_them = tree_cpu(bob["pid"]) - them
        got = [a for a in b.notifies("notify_chatMessageReceived", since)
               if a["plain"].startswith("flood ") and a["plain"] != "flood done"]
        if len(got) != n:
            raise TestbedError("received %d of %d messages" % (len(got), n))
        chat_id = done["chat_id"]
        time.sleep(0.5)

        # Sent: N chatMessageSend on the chat the flood opened.
        base = line_count(bob["messages"])
        me, them = cpu_seconds(b.proc.pid), tree_cpu(bob["pid"])
        t0 = time.monotonic()
        for i in range(n):
            b.request("chatMessageSend", ("chat_id", chat_id), ("plain", "m %d" % i),
                      ("xhtml", ""), ("urls", []), check=False)
        b.request("chatMessageSend", ("chat_id", chat_id), ("plain", "send done"),
                  ("xhtml", ""), ("urls", []), check=False)
        deadline = time.monotonic() + 300
        while not last_line_is(bob["messages"], "send done"):
            if time.monotonic() > deadline:
                raise TestbedError("the peer read %d of %d messages"
                                   % (line_count(bob["messages"]) - base, n + 1))
            time.sleep(0.02)
        wall_send = time.monotonic() - t0
        send_me = cpu_seconds(b.proc.pid) - me
        send_them = tree_cpu(bob["pid"]) - them
        sent = line_count(bob["messages"]) - base - 1
        if sent != n:
            refused = [e for e in b.events if e.get("kind") == "sent" and not e.get("accepted")]
            raise TestbedError("the peer read %d of %d messages (%d refused: %r; %r)"
                               % (sent, n, len(refused), refused[:2], b.errors()[:2]))
        bad = b.errors()
        if bad:
            raise TestbedError("stand-in errors: %r" % bad[:3])
        since = b.set_status("bench", "Offline")
        b.wait_notify("notify_statusUpdated", 30, since, accountUUID="bench", show="Offline")
    finally:
        if b.proc.poll() is None:
            b.quit(30)
        for pid in pids:
            stop(pid)
    return {"recv": (recv_me, recv_them, wall_recv), "send": (send_me, send_them, wall_send)}


def main(argv):
    p = argparse.ArgumentParser(prog="bench_messages_bridge.py")
    p.add_argument("-n", type=int, default=10000, help="messages each way (10000)")
    p.add_argument("--repeat", type=int, default=3, help="runs, medians shown (3)")
    a = p.parse_args(argv)
    n = a.n

    def us(s):
        return s * 1e6 / n

    flood = flood_alone(n)  # first: it starts its own Prosody on the same port
    runs = []
    for i in range(a.repeat):
        runs.append(run(n))
        (rm, rt, _), (sm, st, _) = runs[-1]["recv"], runs[-1]["send"]
        print("run %d: received %.1f us beside slixmpp reading %.1f us; sent %.1f us beside "
              "slixmpp sending %.1f us" % (i + 1, us(rm), us(st), us(sm), us(rt)), flush=True)
    r = {k: medians([x[k] for x in runs]) for k in ("recv", "send")}

    recv_me, sent_them, wall_recv = r["recv"]
    send_me, read_them, wall_send = r["send"]
    print("messages: %d each way through Prosody (TLS), CPU per message, median of %d runs"
          % (n, a.repeat))
    line = "  %-30s %10s %10s %6s  %-17s %s"
    print(line % ("", "back end", "slixmpp", "ratio", "goal", ""))
    for label, ours, theirs, wall in (("received (sorter + notify)", recv_me, read_them, wall_recv),
                                      ("sent (chatMessageSend)", send_me, sent_them, wall_send)):
        ratio = ours / theirs if theirs else 0.0
        print(line % (label, "%.1f us" % us(ours), "%.1f us" % us(theirs), "%.2f" % ratio,
                      "<= %.1fx slixmpp" % GOAL_RATIO,
                      "%s (%.0f msg/s)" % ("met" if ratio <= GOAL_RATIO else "NOT met",
                                           n / wall)))
    print("  slixmpp's figure is its own for the same job: reading in the first row,")
    print("  sending in the second")
    print("  without the bridge: %s" % flood)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

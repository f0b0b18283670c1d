"""Message benchmark through the bridge: a slixmpp peer sends N chat messages
through a local Prosody to the back end under the stand-in, then the interface
sends N with chatMessageSend; beside it the slixmpp peer's own CPU per message
and bench_flood (the client stream alone, no bridge) in the same run.

    tests/testbed/netns-run.sh /usr/bin/python3 bench/bench_messages_bridge.py [-n N]

The back end's CPU (all its threads, from /proc) is taken from the request
that starts the flood to the stand-in's report of the last message (so it
holds the sorter and the notification encoded for the interface), and from
the first chatMessageSend to the last message the peer read. The back end
runs as the interface leaves it: the XML trace notifications are part of it.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "testbed"))

from testbed import TestbedError, backend, peer, prosody, stop  # noqa: E402
from benchproc import cpu_seconds, last_line_is, line_count, tree_cpu  # noqa: E402

GOAL_RECV_US = 20.0
GOAL_SEND_US = 7.0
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
        b.set_account("bench", "alice@localhost", "127.0.0.1", PASSWORD["alice"], "bench")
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
    a = p.parse_args(argv)
    n = a.n

    flood = flood_alone(n)  # first: it starts its own Prosody on the same port
    r = run(n)

    def us(s):
        return s * 1e6 / n

    recv_me, recv_them, wall_recv = r["recv"]
    send_me, send_them, wall_send = r["send"]
    print("messages: %d each way through Prosody, CPU per message" % n)
    print("  %-34s %10s %10s %10s" % ("", "back end", "slixmpp", "goal"))
    print("  %-34s %8.1f us %8.1f us %7.0f us   (%.0f msg/s)"
          % ("received (sorter + notification)", us(recv_me), us(recv_them), GOAL_RECV_US,
             n / wall_recv))
    print("  %-34s %8.1f us %8.1f us %7.0f us   (%.0f msg/s)"
          % ("sent (chatMessageSend)", us(send_me), us(send_them), GOAL_SEND_US,
             n / wall_send))
    print("  slixmpp sends in the first row and reads in the second")
    print("  without the bridge: %s" % flood)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

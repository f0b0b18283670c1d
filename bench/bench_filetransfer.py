"""File-transfer benchmark: 256 MiB through a local Prosody's SOCKS5 proxy
(mod_proxy65) from the back end to a slixmpp peer and from the peer to the
back end, beside slixmpp to slixmpp through the same proxy in the same run;
then the back end receiving from a direct stream host of a small local
SOCKS5 sender (the peer serving the bytes itself on loopback), beside raw
loopback TCP between two sockets of this process, the reader writing what
arrives into a file as the back end does (the floor of that goal), and
without the file for reference.

    tests/testbed/netns-run.sh /usr/bin/python3 bench/bench_filetransfer.py [--mib N]
        [--repeat R]

MB/s is the file size over the time from the request that starts a transfer
to its last byte (in the back end's destination file, or in the peer's
report); CPU seconds are on-CPU time of the back end (all threads), or of
the slixmpp peers (sender and receiver) for the slixmpp pair. Goals: within
10 % of the slixmpp pair's rate through the proxy, and at least half of raw
loopback into a file from a direct stream host. Each run prints its rows as
it ends; the table shows the medians of --repeat runs (3).
"""
import argparse
import os
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "testbed"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from ftpeer import FtPeer  # noqa: E402
from testbed import backend, prosody, sha256, stop  # noqa: E402
from benchproc import cpu_seconds, medians  # noqa: E402

PW = {u: "bench-Pw-" + os.urandom(4).hex() for u in ("alice", "bob", "carol")}
FT_NS = "http://jabber.org/protocol/si/profile/file-transfer"


def raw_loopback(size, into=None):
    """MB/s and CPU s of one loopback TCP stream, both ends in this process;
    with ``into`` the reader writes what arrives to that file."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    got = [0]

    def reader():
        conn, _ = srv.accept()
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        out = open(into, "wb", buffering=0) if into else None
        while True:
            n = conn.recv_into(buf)
            if not n:
                break
            got[0] += n
            if out:
                out.write(view[:n])
        conn.close()
        if out:
            out.close()
            os.remove(into)

    th = threading.Thread(target=reader)
    th.start()
    block = os.urandom(1 << 20)
    c0 = time.process_time()
    t0 = time.monotonic()
    s = socket.create_connection(srv.getsockname())
    for _ in range(size >> 20):
        s.sendall(block)
    s.close()
    th.join()
    t = time.monotonic() - t0
    cpu = time.process_time() - c0
    assert got[0] == size, got
    return size / t / 1e6, cpu


class Bench:
    def __init__(self, mib):
        self.size = mib << 20
        self.tmp = tempfile.mkdtemp(prefix="tovi-ftbench-")
        self.src = os.path.join(self.tmp, "src.bin")
        with open(self.src, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        self.digest = sha256(self.src)
        self.server = prosody.start(users=PW, trust=True, proxy65=5299)
        setup = FtPeer("alice@localhost/setup", PW["alice"])
        self.bob = FtPeer("bob@localhost/peer", PW["bob"])
        self.carol = FtPeer("carol@localhost/peer", PW["carol"])
        self.bob.command(cmd="befriend", jid="alice@localhost")
        time.sleep(1.5)
        setup.close()
        self.b = backend.Backend()
        self.b.set_client_info()
        self.b.set_account("bench", "alice@localhost", "127.0.0.1", PW["alice"], "tovi", True)
        since = self.b.mark()
        self.b.login("bench")
        self.entry = self.b.wait_notify("notify_rosterEntryAdded", since=since)["entry_id"]
        self.b.wait(lambda e: e.get("kind") == "notify"
                    and e["method"] == "notify_rosterEntryResourceCapabilitiesChanged"
                    and FT_NS in (dict(e["args"]).get("features") or []), since=since)
        # The proxy is known once the server's items have been described.
        self.b.wait_notify("notify_serverItemInfoUpdated", since=since, item="proxy.localhost")
        self.alice = "alice@localhost/tovi"

    def close(self):
        for p in (self.bob, self.carol):
            p.close()
        self.b.quit()
        stop(self.server["pid"])

    def reply(self, method, *args):
        since = self.b.request(method, *args)
        ev = self.b.wait(lambda e: e.get("kind") == "reply" and e.get("method") == method + "_ret",
                         since=since)
        return dict((p[0], p[1]) for p in ev["args"])["ret"]

    def backend_sends(self):
        self.bob.command(cmd="incoming", mode="accept")
        since, peer_since = self.b.mark(), self.bob.mark()
        c0, t0 = cpu_seconds(self.b.proc.pid), time.monotonic()
        fid = self.reply("fileStart", ("entry_id", self.entry), ("filesrc", self.src),
                         ("desc", ""))
        got = self.bob.wait(lambda o: "received" in o, since=peer_since, timeout=600)["received"]
        t = time.monotonic() - t0
        self.b.wait_notify("notify_fileFinished", since=since, file_id=fid, timeout=60)
        cpu = cpu_seconds(self.b.proc.pid) - c0
        assert (got["bytes"], got["sha256"]) == (self.size, self.digest), got
        return self.size / t / 1e6, cpu

    def backend_receives(self, direct):
        dest = os.path.join(self.tmp, "got.bin")
        since, peer_since = self.b.mark(), self.bob.mark()
        c0, t0 = cpu_seconds(self.b.proc.pid), time.monotonic()
        self.bob.command(cmd="send_direct" if direct else "send", to=self.alice, path=self.src)
        fid = self.b.wait_notify("notify_fileIncoming", since=since)["file_id"]
        self.b.request("fileAccept", ("file_id", fid), ("filedest", dest))
        # The end is the last byte in the destination, not the next 100 ms
        # progress tick that reports it.
        deadline = time.monotonic() + 600
        while (not os.path.exists(dest) or os.path.getsize(dest) < self.size) \
                and time.monotonic() < deadline:
            time.sleep(0.0005)
        t = time.monotonic() - t0
        cpu = cpu_seconds(self.b.proc.pid) - c0
        sent = self.bob.wait(lambda o: "sent" in o, since=peer_since, timeout=60)["sent"]
        assert sent["ok"], sent
        self.b.wait_notify("notify_fileFinished", since=since, file_id=fid, timeout=60)
        assert sha256(dest) == self.digest
        os.remove(dest)
        return self.size / t / 1e6, cpu

    def slixmpp_pair(self):
        self.carol.command(cmd="incoming", mode="accept")
        peer_since = self.carol.mark()
        c0 = cpu_seconds(self.bob.proc.pid) + cpu_seconds(self.carol.proc.pid)
        t0 = time.monotonic()
        self.bob.command(cmd="send", to="carol@localhost/peer", path=self.src)
        got = self.carol.wait(lambda o: "received" in o, since=peer_since, timeout=600)["received"]
        t = time.monotonic() - t0
        cpu = cpu_seconds(self.bob.proc.pid) + cpu_seconds(self.carol.proc.pid) - c0
        assert (got["bytes"], got["sha256"]) == (self.size, self.digest), got
        return self.size / t / 1e6, cpu


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("--repeat", type=int, default=3, help="runs, medians shown (3)")
    a = p.parse_args()
    if os.environ.get("TOVI_IN_NETNS") != "1":
        sys.exit("run inside tests/testbed/netns-run.sh")
    bench = Bench(a.mib)
    if os.environ.get("TOVI_BENCH_TRACE"):
        import faulthandler
        faulthandler.dump_traceback_later(int(os.environ["TOVI_BENCH_TRACE"]), exit=True)
    names = ["proxy: back end -> slixmpp", "proxy: slixmpp -> back end",
             "proxy: slixmpp -> slixmpp", "direct host: sender -> back end",
             "raw loopback TCP into a file", "raw loopback TCP"]
    runs = []
    try:
        for i in range(a.repeat):
            run = [bench.backend_sends(), bench.backend_receives(False), bench.slixmpp_pair(),
                   bench.backend_receives(True),
                   raw_loopback(bench.size, os.path.join(bench.tmp, "raw.bin")),
                   raw_loopback(bench.size)]
            runs.append(run)
            print("run %d: " % (i + 1)
                  + "; ".join("%s %.1f MB/s" % (n, r[0]) for n, r in zip(names, run)), flush=True)
    finally:
        bench.close()
    rows = list(zip(names, medians(runs)))
    print("%d MiB per transfer, medians of %d runs" % (a.mib, a.repeat))
    print("%-34s %10s %8s" % ("", "MB/s", "CPU s"))
    for name, (rate, cpu) in rows:
        print("%-34s %10.1f %8.2f" % (name, rate, cpu))
    peer_rate = rows[2][1][0]
    worst_proxy = min(rows[0][1][0], rows[1][1][0])
    direct, floor = rows[3][1][0], rows[4][1][0]
    print("goal: proxy within 10 %% of slixmpp (%.1f >= %.1f, %.2fx): %s" %
          (worst_proxy, 0.9 * peer_rate, worst_proxy / peer_rate,
           "met" if worst_proxy >= 0.9 * peer_rate else "NOT met"))
    print("goal: direct at least half of raw loopback into a file (%.1f >= %.1f, %.2fx): %s" %
          (direct, floor / 2, direct / floor, "met" if direct >= floor / 2 else "NOT met"))


if __name__ == "__main__":
    main()

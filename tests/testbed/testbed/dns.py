"""DNS peers on loopback: dnsmasq with SRV and A records, and nameservers that
answer late or never; optionally /etc/resolv.conf of the namespace pointed at
them, so gethostbyname and QDnsLookup ask them.

    python3 -m testbed dns [--listen 127.0.0.1]
        [--srv _xmpp-client._tcp.example.test,target.example.test,5222,PRIO,WEIGHT]...
        [--host target.example.test,127.0.0.1]...
        [--resolv] [--resolv-options "timeout:1 attempts:1"]
    python3 -m testbed dns --silent [--listen 127.0.0.2] [--resolv ...]
    python3 -m testbed dns --delay 1.5 --upstream 127.0.0.1 [--listen 127.0.0.3] [--resolv ...]
    python3 -m testbed dns --unreachable [--listen 127.0.0.4] --resolv

dnsmasq answers only from its records: every other name is NXDOMAIN (no
upstream, no /etc/hosts). Names go in ACE form ("xn--..."); `ace()` converts.
"--silent" is a UDP socket that reads queries and never answers; "--delay S"
forwards each query to --upstream after S seconds and relays the answer;
"--unreachable" listens nowhere, so queries to its address are refused at
once (ICMP port unreachable), as on a machine whose nameserver cannot be
reached: with --resolv it only holds the mount.
The port is 53 (neither glibc nor QDnsLookup can ask another port), so peers
that run at once listen on different loopback addresses.

"--resolv" bind-mounts a resolv.conf naming only this peer over
/etc/resolv.conf for the whole namespace until the peer stops (stopping
unmounts it; stop stacked peers in reverse order). Prints {"pid", "address",
"port", "log", "resolv"}; "queries" in the log when dnsmasq (--log-queries).
"""
import argparse
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

from . import TestbedError, require_netns, spawn, stop, tmpdir

DNSMASQ = "/usr/sbin/dnsmasq"
RESOLV = "/etc/resolv.conf"
PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ace(name):
    """A host name in its ASCII (ACE) form, as DNS carries it."""
    try:
        name.encode("ascii")
        return name
    except UnicodeEncodeError:
        return name.encode("idna").decode("ascii")


def _private_mounts():
    """Bind mounts are only made where they cannot touch the machine's own files."""
    require_netns()
    # netns-run.sh makes the network and the mount namespace together: a
    # network with nothing but loopback says we are inside it.
    if [n for _, n in socket.if_nameindex() if n != "lo"]:
        raise TestbedError("not inside the private namespace of netns-run.sh")


def mount_resolv(nameservers, options=None, workdir=None):
    """Points /etc/resolv.conf of this namespace at the given nameservers; returns its path."""
    _private_mounts()
    workdir = workdir or tmpdir("resolv")
    path = os.path.join(workdir, "resolv.conf")
    with open(path, "w") as f:
        for ns in nameservers:
            f.write("nameserver %s\n" % ns)
        if options:
            f.write("options %s\n" % options)
    subprocess.run(["mount", "--bind", path, RESOLV], check=True)
    return path


def unmount_resolv():
    """Removes the topmost resolv.conf mount made by mount_resolv()."""
    _private_mounts()
    subprocess.run(["umount", RESOLV], check=False)


def udp_bound(address, port=53):
    want = "%08X:%04X" % (int.from_bytes(bytes(map(int, address.split("."))), "little"), port)
    try:
        with open("/proc/net/udp") as f:
            return any(r.split()[1] == want for r in f.read().splitlines()[1:])
    except OSError:
        return False


def dnsmasq_command(listen, srv=(), hosts=(), log=None, port=53):
    cmd = [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
           "--no-hosts", "--no-poll", "--bind-interfaces", "--listen-address=" + listen,
           "--port=%d" % port, "--user=root", "--pid-file=", "--local=/#/"]
    if log:
        cmd += ["--log-queries", "--log-facility=" + log]
    for s in srv:
        cmd.append("--srv-host=" + ",".join(ace(p) if i < 2 else p
                                             for i, p in enumerate(s.split(","))))
    for h in hosts:
        name, addr = h.split(",", 1)
        cmd.append("--host-record=%s,%s" % (ace(name), addr))
    return cmd


def _front(sock, delay, upstream):
    """Answers late (after delay seconds, through upstream) or never (delay None)."""
    pending = []  # (due, query, client)
    while True:
        wait = None
        if pending:
            wait = max(0.0, min(p[0] for p in pending) - time.monotonic())
        ready, _, _ = select.select([sock], [], [], wait)
        if ready:
            query, client = sock.recvfrom(4096)
            if delay is not None:
                pending.append((time.monotonic() + delay, query, client))
        now = time.monotonic()
        for item in [p for p in pending if p[0] <= now]:
            pending.remove(item)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as up:
                up.settimeout(2.0)
                up.sendto(item[1], (upstream, 53))
                try:
                    sock.sendto(up.recv(4096), item[2])
                except socket.timeout:
                    pass


def _serve(cfg):
    """The peer's own process: serves, and owns the resolv.conf mount until stopped."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    child = None
    mounted = False
    try:
        if cfg["mode"] == "dnsmasq":
            child = subprocess.Popen(dnsmasq_command(cfg["listen"], cfg["srv"], cfg["hosts"],
                                                     cfg["log"]),
                                     stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while not udp_bound(cfg["listen"]):
                if child.poll() is not None or time.monotonic() > deadline:
                    return 1
                time.sleep(0.02)
            sock = None
        elif cfg["mode"] == "unreachable":
            sock = None
        else:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((cfg["listen"], 53))
        if cfg["resolv"]:
            mount_resolv([cfg["listen"]], cfg["resolv_options"], cfg["dir"])
            mounted = True
        with open(cfg["ready"], "w") as f:
            f.write("ready\n")
        if child:
            child.wait()
        elif sock is None:
            while True:
                signal.pause()
        else:
            _front(sock, cfg["delay"], cfg["upstream"])
    finally:
        if mounted:
            unmount_resolv()
        if child and child.poll() is None:
            child.terminate()
            child.wait()
    return 0


def start(listen="127.0.0.1", srv=(), hosts=(), resolv=False, resolv_options=None,
          silent=False, delay=None, upstream="127.0.0.1", unreachable=False):
    """Starts one DNS peer (see the module text); returns its description."""
    require_netns()
    if resolv:
        _private_mounts()
    work = tmpdir("dns")
    mode = "dnsmasq"
    if unreachable:
        mode, delay = "unreachable", None
    elif silent:
        mode, delay = "silent", None
    elif delay is not None:
        mode = "delay"
    cfg = {"mode": mode, "listen": listen, "srv": list(srv), "hosts": list(hosts),
           "log": os.path.join(work, "dnsmasq.log") if mode == "dnsmasq" else None,
           "resolv": resolv, "resolv_options": resolv_options, "dir": work,
           "ready": os.path.join(work, "ready"), "delay": delay, "upstream": upstream}
    out = os.path.join(work, "peer.log")
    env = dict(os.environ, PYTHONPATH=PKG_PARENT)
    pid = spawn(["/usr/bin/python3", "-m", "testbed.dns", "--serve", json.dumps(cfg)], out,
                env=env)
    deadline = time.monotonic() + 10
    while not os.path.exists(cfg["ready"]):
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            done = pid
        if done or time.monotonic() > deadline:
            stop(pid)
            with open(out, errors="replace") as f:
                raise TestbedError("dns peer did not start: %s" % f.read()[-2000:])
        time.sleep(0.02)
    return {"pid": pid, "mode": mode, "address": listen, "port": 53, "log": cfg["log"] or out,
            "resolv": os.path.join(work, "resolv.conf") if resolv else None}


def main(argv):
    p = argparse.ArgumentParser(prog="testbed dns")
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--srv", action="append", default=[],
                   help="_service._proto.domain,target,port,priority,weight")
    p.add_argument("--host", action="append", default=[], help="name,IPv4 address")
    p.add_argument("--resolv", action="store_true")
    p.add_argument("--resolv-options", default=None)
    p.add_argument("--silent", action="store_true")
    p.add_argument("--delay", type=float, default=None)
    p.add_argument("--upstream", default="127.0.0.1")
    p.add_argument("--unreachable", action="store_true")
    a = p.parse_args(argv)
    return start(a.listen, a.srv, a.host, a.resolv, a.resolv_options, a.silent, a.delay,
                 a.upstream, a.unreachable)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        sys.exit(_serve(json.loads(sys.argv[2])))
    print(__doc__, file=sys.stderr)
    sys.exit(2)

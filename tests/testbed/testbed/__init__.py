"""Throwaway real peers for tests: servers, proxies, resolvers.

Every peer runs on loopback inside the private namespace that
tests/testbed/netns-run.sh makes, is started in the foreground of its own
process group, and is stopped by its PID. Each kind of peer lives in a module
of this package with a ``main(argv) -> dict`` entry point, so that

    /usr/bin/python3 -m testbed MODULE [ARGS...]

starts it and prints one JSON object describing it (at least ``pid``; ports,
paths, users as the module gives them). C++ tests use tests/common/testbed.h,
which runs that command; Python tests import the modules directly.
"""
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class TestbedError(RuntimeError):
    pass


def require_netns():
    """Peers bind fixed ports and may bind-mount system files: only in the namespace."""
    if os.environ.get("TOVI_IN_NETNS") != "1":
        raise TestbedError("not inside tests/testbed/netns-run.sh")


def tmpdir(prefix):
    return tempfile.mkdtemp(prefix="tovi-%s-" % prefix)


def spawn(cmd, log_path, cwd=None, env=None):
    """Starts cmd in a session of its own; returns its PID."""
    log = open(log_path, "ab")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            cwd=cwd, env=env, start_new_session=True)
    log.close()
    return proc.pid


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:  # a zombie child of ours counts as gone
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == 0
    except ChildProcessError:
        pass
    # So does a zombie that init has not reaped yet (peers started by the CLI
    # are orphans; reaping them can take seconds here).
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def wait_port(port, host="127.0.0.1", timeout=15.0, pid=None, udp=False):
    """Waits until something accepts on host:port; False on timeout or if pid died."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pid is not None and not alive(pid):
            return False
        if udp:
            if port_bound_udp(port):
                return True
        else:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                if s.connect_ex((host, port)) == 0:
                    return True
        time.sleep(0.05)
    return False


def port_bound_udp(port):
    try:
        with open("/proc/net/udp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return False
    return any(int(r.split()[1].split(":")[1], 16) == port for r in rows)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(pid, timeout=20.0):
    """Stops a peer's process group by its PID: TERM, then KILL. The wait for
    TERM outlasts the reaper's grace, so the reaper decides when to kill."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pid, sig)
        except ProcessLookupError:
            return
        except PermissionError:
            os.kill(pid, sig)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not alive(pid):
                return
            time.sleep(0.05)


def drop_loopback(drop=True):
    """Drops every packet on loopback (a pfifo qdisc of length 0), or lets them
    through again: a link cut without a sign to either end. Namespace only."""
    require_netns()
    args = (["qdisc", "add", "dev", "lo", "root", "pfifo", "limit", "0"] if drop
            else ["qdisc", "del", "dev", "lo", "root"])
    subprocess.run(["tc"] + args, check=True, stdin=subprocess.DEVNULL)


def sha256(path):
    """Hex SHA-256 of a file, read in blocks (the files may be large)."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def emit(obj):
    print(json.dumps(obj), flush=True)


def read_commands(loop, client, command):
    """Hands each line of stdin, stripped, to command; at the end of input the
    client disconnects and the loop stops shortly after."""
    def ready():
        line = sys.stdin.readline()
        if not line:
            loop.remove_reader(sys.stdin.fileno())
            client.disconnect()
            loop.call_later(2, loop.stop)
            return
        command(line.strip())

    loop.add_reader(sys.stdin.fileno(), ready)

"""TCP peers made of socat, on loopback.

    python3 -m testbed echo MODE [--port P] [--host 127.0.0.1] [--bytes N]

Modes:
  echo   every connection gets back what it sends (socat PIPE).
  send   every connection gets --bytes N bytes of pattern(N), then the peer
         closes. pattern(n): byte i is i % 251, so a shifted or lost block shows.
  sink   every connection's bytes are stored in DIR/<client port> once the
         client has closed (DIR/<client port>.part while it lasts), so a test
         can compare what arrived with what it sent.

Every mode accepts any number of connections (socat fork) and prints
{"pid", "host", "port", "mode", ...}; "send" adds "bytes" and "file", "sink"
adds "dir". Stop with `python3 -m testbed stop PID`.
"""
import argparse
import os

from . import TestbedError, free_port, require_netns, spawn, stop, tmpdir

SOCAT = "/usr/bin/socat"


def pattern(n):
    """The bytes a "send" peer sends: byte i is i % 251."""
    block = bytes(range(251))
    return (block * (n // 251 + 1))[:n]


def tcp_listening(port, host="127.0.0.1"):
    """True when a socket listens on host:port (read from /proc: no connection made)."""
    want = "%08X:%04X" % (int.from_bytes(bytes(map(int, host.split("."))), "little"), port)
    try:
        with open("/proc/net/tcp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return False
    for r in rows:
        cols = r.split()
        if cols[3] == "0A" and cols[1] in (want, "00000000:%04X" % port):
            return True
    return False


def _start(mode, right, host, port, extra, flags=()):
    require_netns()
    port = port or free_port()
    work = tmpdir("socat-" + mode)
    log = os.path.join(work, "socat.log")
    listen = "TCP-LISTEN:%d,bind=%s,reuseaddr,fork" % (port, host)
    pid = spawn([SOCAT] + list(flags) + [listen, right], log)
    import time
    deadline = time.monotonic() + 10
    while not tcp_listening(port, host):
        if time.monotonic() > deadline:
            stop(pid)
            raise TestbedError("socat %s did not listen on %s:%d (see %s)" % (mode, host, port, log))
        time.sleep(0.02)
    info = {"pid": pid, "host": host, "port": port, "mode": mode, "log": log}
    info.update(extra)
    return info


def start_echo(port=None, host="127.0.0.1"):
    return _start("echo", "PIPE", host, port, {})


def start_sender(nbytes, port=None, host="127.0.0.1"):
    work = tmpdir("send")
    path = os.path.join(work, "payload")
    with open(path, "wb") as f:
        f.write(pattern(nbytes))
    # -U: only from the file to the client; socat closes once the file is sent.
    return _start("send", "OPEN:%s,rdonly" % path, host, port,
                  {"bytes": nbytes, "file": path}, flags=["-U"])


def start_sink(port=None, host="127.0.0.1"):
    out = tmpdir("sink")
    cmd = 'cat > "%s/$SOCAT_PEERPORT.part" && mv "%s/$SOCAT_PEERPORT.part" "%s/$SOCAT_PEERPORT"' % (
        out, out, out)
    return _start("sink", "SYSTEM:'%s'" % cmd.replace("'", "'\\''"), host, port, {"dir": out},
                  flags=["-u"])


def main(argv):
    p = argparse.ArgumentParser(prog="testbed echo")
    p.add_argument("mode", choices=["echo", "send", "sink"])
    p.add_argument("--port", type=int, default=None)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--bytes", type=int, default=1024)
    a = p.parse_args(argv)
    if a.mode == "echo":
        return start_echo(a.port, a.host)
    if a.mode == "send":
        return start_sender(a.bytes, a.port, a.host)
    return start_sink(a.port, a.host)

"""A TCP relay in front of a server that can hold back what the server sends.

    python3 -m testbed relay --to HOST:PORT [--port P]

Bytes from the client go to the server at once. Bytes from the server go to
the client at once, unless the relay holds: then they are kept back, and when
the server ends the connection everything kept goes to the client in one
write, followed at once by the end of the connection. A server that stops
while a large answer is on its way (the tail, a stream error, TLS
close_notify and EOF within a millisecond) is played that way at every run,
whatever the timing of the server itself.

Commands, one line each on a TCP connection to ``control_port``, each
answered "ok" once it applies to every connection:
  hold   keep back what servers send from now on
  pass   forward again, the bytes kept so far first
  held   answered "ok N...": the bytes kept back so far, one count per open
         connection, oldest first

Returns {"pid", "port", "control_port", "log"}; stop with
``python3 -m testbed stop PID``.
"""
import argparse
import json
import os
import selectors
import socket
import subprocess
import sys

from . import TestbedError, free_port, require_netns, tmpdir
from .echo import tcp_listening
from .reaper import watched

_PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class _Pair:
    def __init__(self, client, server):
        self.client = client
        self.server = server
        self.held = bytearray()


def _run(port, control_port, host, to_port):
    sel = selectors.DefaultSelector()
    listener = socket.create_server(("127.0.0.1", port), reuse_port=False)
    control = socket.create_server(("127.0.0.1", control_port))
    sel.register(listener, selectors.EVENT_READ, "accept")
    sel.register(control, selectors.EVENT_READ, "control")
    state = {"hold": False}
    pairs = []  # open connections, oldest first

    def close_pair(pair):
        if pair in pairs:
            pairs.remove(pair)
        for s in (pair.client, pair.server):
            try:
                sel.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()

    def from_server(pair):
        try:
            data = pair.server.recv(1 << 20)
        except OSError:  # a reset ends it as a close does
            data = b""
        if data and state["hold"]:
            pair.held += data
            return
        if data:
            pair.client.sendall(data)
            return
        # The end: what was kept and the close leave together.
        try:
            if pair.held:
                pair.client.sendall(bytes(pair.held))
                pair.held.clear()
            pair.client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        close_pair(pair)

    def from_client(pair):
        try:
            data = pair.client.recv(1 << 20)
        except OSError:
            data = b""
        if data:
            try:
                pair.server.sendall(data)
            except OSError:
                pass  # the server's end comes through from_server
            return
        try:
            pair.server.shutdown(socket.SHUT_WR)
        except OSError:
            close_pair(pair)
            return
        sel.unregister(pair.client)

    def command(conn):
        line = b""
        while not line.endswith(b"\n"):
            chunk = conn.recv(64)
            if not chunk:
                break
            line += chunk
        word = line.decode(errors="replace").strip()
        if word == "hold":
            state["hold"] = True
        elif word == "pass":
            state["hold"] = False
            for pair in pairs:
                if pair.held:
                    pair.client.sendall(bytes(pair.held))
                    pair.held.clear()
        if word == "held":
            counts = [len(p.held) for p in pairs]
            conn.sendall(("ok " + " ".join(map(str, counts))).strip().encode() + b"\n")
        else:
            conn.sendall(b"ok\n" if word in ("hold", "pass") else b"unknown\n")
        conn.close()

    while True:
        for key, _ in sel.select():
            if key.data == "accept":
                client, _ = listener.accept()
                server = socket.create_connection((host, to_port))
                for s in (client, server):
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                pair = _Pair(client, server)
                pairs.append(pair)
                sel.register(client, selectors.EVENT_READ, ("client", pair))
                sel.register(server, selectors.EVENT_READ, ("server", pair))
            elif key.data == "control":
                conn, _ = control.accept()
                command(conn)
            elif key.data[0] == "server":
                from_server(key.data[1])
            else:
                from_client(key.data[1])


def start(to, port=None, owner=None, timeout=10.0):
    """to: (host, port) of the server."""
    require_netns()
    port = port or free_port()
    control_port = free_port()
    log = os.path.join(tmpdir("relay"), "relay.log")
    cmd = [sys.executable, "-m", "testbed.relay", "--run", json.dumps(
        [port, control_port, to[0], int(to[1])])]
    env = dict(os.environ, PYTHONPATH=_PKG_PARENT)
    with open(log, "ab") as out:
        proc = subprocess.Popen(watched(cmd, owner), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=out, env=env, start_new_session=True)
    import time
    deadline = time.monotonic() + timeout
    while not (tcp_listening(port) and tcp_listening(control_port)):
        if proc.poll() is not None or time.monotonic() > deadline:
            from . import stop
            stop(proc.pid)
            raise TestbedError("relay did not start; see %s" % log)
        time.sleep(0.02)
    return {"pid": proc.pid, "port": port, "control_port": control_port, "log": log}


def command(info, word, timeout=5.0):
    """Sends one command to a running relay and waits for its answer; returns
    what follows "ok" (the count for "held")."""
    with socket.create_connection(("127.0.0.1", info["control_port"]), timeout=timeout) as s:
        s.sendall(word.encode() + b"\n")
        answer = s.makefile().readline().strip()
    if answer.split(" ")[0] != "ok":
        raise TestbedError("relay refused %r: %r" % (word, answer))
    return answer[3:]


def main(argv):
    p = argparse.ArgumentParser(prog="testbed relay")
    p.add_argument("--to", required=True, help="HOST:PORT of the server")
    p.add_argument("--port", type=int)
    p.add_argument("--run")
    p.add_argument("--owner", type=int)
    a = p.parse_args(argv)
    if a.run:
        _run(*json.loads(a.run))
        return {}
    host, _, to_port = a.to.rpartition(":")
    return start((host, int(to_port)), a.port, owner=a.owner or os.getppid())


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--run":
        _run(*json.loads(sys.argv[2]))
    else:
        main(sys.argv[1:])

"""An HTTP polling (XEP-0025) server of our own: no Debian package serves it.

    python3 -m testbed pollserver [--port P]

Every POST body is "ID;KEY[;NEWKEY],DATA". The first request of a session
carries the ID "0"; the answer's "Set-Cookie: ID=..." names the session. Each
later KEY must hash (Base64 of SHA-1) to the key before it; NEWKEY starts a new
chain. A key out of sequence is answered with ID=-3:0, an unknown session with
ID=-2:0 (XEP-0025 error ids). DATA is echoed back in the reply body; the DATA
"QUIT" ends the session with ID=0:0. The file STATS (a JSON object) counts
requests, chain renewals and key errors per session after each request.

Prints {"pid", "host", "port", "dir", "stats"}.
"""
import argparse
import base64
import hashlib
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"


class Sessions:
    def __init__(self, stats_path):
        self.lock = threading.Lock()
        self.keys = {}
        self.stats = {}
        self.next_id = 1
        self.path = stats_path

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.stats, f)
        os.replace(tmp, self.path)


def _hash(key):
    return base64.b64encode(hashlib.sha1(key.encode("latin-1")).digest()).decode("latin-1")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    sessions = None

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def _reply(self, ident, body=b""):
        self.send_response(200)
        self.send_header("Set-Cookie", "ID=%s; expires=-1" % ident)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        head, sep, data = raw.partition(b",")
        if not sep:
            self._reply("-1:0")
            return
        parts = head.decode("latin-1").split(";")
        ident = parts[0]
        key = parts[1] if len(parts) > 1 else ""
        newkey = parts[2] if len(parts) > 2 else ""
        s = self.sessions
        with s.lock:
            if ident == "0":
                ident = "s%d" % s.next_id
                s.next_id += 1
                s.keys[ident] = key
                s.stats[ident] = {"requests": 1, "renewals": 0, "key_errors": 0, "bytes": 0,
                                  "closed": False}
                s.save()
                self._reply(ident)
                return
            st = s.stats.get(ident)
            if st is None or st["closed"]:
                self._reply("-2:0")
                return
            st["requests"] += 1
            if _hash(key) != s.keys[ident]:
                st["key_errors"] += 1
                s.save()
                self._reply("-3:0")
                return
            s.keys[ident] = newkey or key
            if newkey:
                st["renewals"] += 1
            st["bytes"] += len(data)
            if data == b"QUIT":
                st["closed"] = True
                s.save()
                self._reply("0:0")
                return
            s.save()
        self._reply(ident, data)


def serve(port, stats_path):
    Handler.sessions = Sessions(stats_path)
    Handler.sessions.save()
    httpd = ThreadingHTTPServer((HOST, port), Handler)
    httpd.serve_forever()


def main(argv):
    from . import free_port, require_netns, spawn, stop, tmpdir, wait_port, TestbedError

    ap = argparse.ArgumentParser(prog="testbed pollserver")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--stats", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.serve:
        serve(a.port, a.stats)
        return {}
    require_netns()
    port = a.port or free_port()
    work = tmpdir("pollserver")
    stats = os.path.join(work, "stats.json")
    log = os.path.join(work, "out.log")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    pid = spawn([sys.executable, "-m", "testbed", "pollserver", "--serve", "--port", str(port),
                 "--stats", stats], log, env=env)
    if not wait_port(port, HOST, pid=pid):
        stop(pid)
        raise TestbedError("pollserver did not come up on %d (see %s)" % (port, log))
    return {"pid": pid, "host": HOST, "port": port, "dir": work, "stats": stats}

"""Real proxies on loopback, each with a config of its own in a temp dir,
started in the foreground and stopped by PID.

    python3 -m testbed proxies KIND [--port P] [--user U --password W]

Kinds:
  tinyproxy   HTTP CONNECT and plain forwarding (Basic auth with --user)
  squid       HTTP CONNECT and forwarding; answers 503 for a refused target
  ncat        HTTP CONNECT only (ncat --proxy-type http)
  microsocks  SOCKS5 CONNECT, no UDP (RFC 1929 with --user)
  dante       SOCKS5 CONNECT and UDP ASSOCIATE (danted; RFC 1929 with --user)
  udp-echo    a UDP peer that sends every datagram back (socat)

Every kind prints {"pid", "host", "port", "kind", "dir", ...}. Stop with
`python3 -m testbed stop PID`.
"""
import argparse
import os
import pwd
import subprocess
import time

from . import TestbedError, free_port, port_bound_udp, require_netns, spawn, stop, tmpdir, wait_port

HOST = "127.0.0.1"


def _wait(pid, port, log, kind, udp=False):
    if not wait_port(port, HOST, timeout=15.0, pid=pid, udp=udp):
        stop(pid)
        tail = ""
        try:
            with open(log, errors="replace") as f:
                tail = f.read()[-2000:]
        except OSError:
            pass
        raise TestbedError("%s did not come up on %d: %s" % (kind, port, tail))


def _give_to(path, user):
    pw = pwd.getpwnam(user)
    os.chown(path, pw.pw_uid, pw.pw_gid)


def tinyproxy(port, user=None, password=None):
    work = tmpdir("tinyproxy")
    conf = os.path.join(work, "tinyproxy.conf")
    lines = [
        "Port %d" % port,
        "Listen %s" % HOST,
        "Timeout 30",
        "MaxClients 50",
        "LogLevel Info",
        "LogFile \"%s\"" % os.path.join(work, "tinyproxy.log"),
        "Allow 127.0.0.1",
        "DisableViaHeader Yes",
    ]
    # Without ConnectPort lines tinyproxy allows CONNECT to every port.
    if user:
        lines.append("BasicAuth %s %s" % (user, password))
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    _give_to(work, "nobody")
    log = os.path.join(work, "out.log")
    pid = spawn(["/usr/bin/tinyproxy", "-d", "-c", conf], log)
    _wait(pid, port, log, "tinyproxy")
    return {"pid": pid, "dir": work}


def squid(port, user=None, password=None):
    work = tmpdir("squid")
    conf = os.path.join(work, "squid.conf")
    lines = [
        "http_port %s:%d" % (HOST, port),
        "pid_filename %s/squid.pid" % work,
        "cache_log %s/cache.log" % work,
        "access_log %s/access.log" % work,
        "cache_store_log none",
        "cache deny all",
        "cache_mem 8 MB",
        "coredump_dir %s" % work,
        "cache_effective_user proxy",
        "shutdown_lifetime 0 seconds",
        "dns_nameservers 127.0.0.1",
        "forwarded_for delete",
        "via off",
        "acl lo src 127.0.0.0/8",
    ]
    if user:
        passwd = os.path.join(work, "passwd")
        hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(passwd, "w") as f:
            f.write("%s:%s\n" % (user, hashed))
        lines += [
            "auth_param basic program /usr/lib/squid/basic_ncsa_auth %s" % passwd,
            "auth_param basic children 2 startup=1",
            "auth_param basic realm test",
            "acl authed proxy_auth REQUIRED",
            "http_access deny !authed",
        ]
    lines += ["http_access allow lo", "http_access deny all"]
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    for name in os.listdir(work):
        _give_to(os.path.join(work, name), "proxy")
    _give_to(work, "proxy")
    log = os.path.join(work, "out.log")
    pid = spawn(["/usr/sbin/squid", "-N", "-f", conf], log)
    _wait(pid, port, log, "squid")
    return {"pid": pid, "dir": work}


def ncat(port, user=None, password=None):
    work = tmpdir("ncat")
    cmd = ["/usr/bin/ncat", "-l", HOST, str(port), "-k", "--proxy-type", "http"]
    if user:
        cmd += ["--proxy-auth", "%s:%s" % (user, password)]
    log = os.path.join(work, "out.log")
    pid = spawn(cmd, log)
    _wait(pid, port, log, "ncat")
    return {"pid": pid, "dir": work}


def microsocks(port, user=None, password=None):
    work = tmpdir("microsocks")
    cmd = ["/usr/bin/microsocks", "-i", HOST, "-p", str(port)]
    if user:
        cmd += ["-u", user, "-P", password]
    log = os.path.join(work, "out.log")
    pid = spawn(cmd, log)
    _wait(pid, port, log, "microsocks")
    return {"pid": pid, "dir": work}


def dante(port, user=None, password=None):
    work = tmpdir("dante")
    conf = os.path.join(work, "danted.conf")
    method = "username" if user else "none"
    text = """logoutput: %(work)s/danted.log
internal: %(host)s port = %(port)d
external: %(host)s
socksmethod: %(method)s
clientmethod: none
user.privileged: root
user.unprivileged: nobody
timeout.negotiate: 10
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect udpassociate udpreply
  log: error
}
""" % {"work": work, "host": HOST, "port": port, "method": method}
    with open(conf, "w") as f:
        f.write(text)
    if user:
        # danted checks RFC 1929 credentials against the system's users:
        # the namespace has its own mount table, so a private passwd is safe.
        _private_user(work, user, password)
    log = os.path.join(work, "out.log")
    pid = spawn(["/usr/sbin/danted", "-f", conf, "-p", os.path.join(work, "danted.pid")], log)
    _wait(pid, port, log, "dante")
    return {"pid": pid, "dir": work}


def _private_user(work, user, password):
    hashed = subprocess.run(["openssl", "passwd", "-6", password], check=True,
                            capture_output=True, text=True).stdout.strip()
    for name, line in (("passwd", "%s:x:64000:64000::/nonexistent:/usr/sbin/nologin\n" % user),
                       ("shadow", "%s:%s:19000:0:99999:7:::\n" % (user, hashed))):
        src = "/etc/" + name
        copy = os.path.join(work, name)
        with open(src) as f:
            body = f.read()
        with open(copy, "w") as f:
            f.write(body + line)
        os.chmod(copy, 0o644 if name == "passwd" else 0o640)
        subprocess.run(["mount", "--bind", copy, src], check=True)


def udp_echo(port, user=None, password=None):
    work = tmpdir("udp-echo")
    log = os.path.join(work, "out.log")
    pid = spawn(["/usr/bin/socat", "UDP4-RECVFROM:%d,bind=%s,fork,reuseaddr" % (port, HOST),
                 "PIPE"], log)
    _wait(pid, port, log, "udp-echo", udp=True)
    return {"pid": pid, "dir": work}


KINDS = {"tinyproxy": tinyproxy, "squid": squid, "ncat": ncat, "microsocks": microsocks,
         "dante": dante, "udp-echo": udp_echo}


def main(argv):
    ap = argparse.ArgumentParser(prog="testbed proxies")
    ap.add_argument("kind", choices=sorted(KINDS))
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user")
    ap.add_argument("--password", default="")
    a = ap.parse_args(argv)
    require_netns()
    port = a.port or free_port()
    info = KINDS[a.kind](port, a.user, a.password)
    info.update({"host": HOST, "port": port, "kind": a.kind})
    if a.user:
        info["user"] = a.user
    return info

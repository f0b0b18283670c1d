"""A throwaway ejabberd 23.01 on loopback, for tests.

    python3 -m testbed ejabberd [--domain D] [--user NAME:PASS]... [--port N]
        [--tls-port N] [--modules m1,m2] [--no-starttls] [--trust]

Python tests call ``start(...)`` with the same options as keyword arguments.

Passwords are stored in plain text, so the server offers DIGEST-MD5 beside
PLAIN and SCRAM. ``port`` (5222) offers STARTTLS, ``tls_port`` (5223) is TLS
from the first byte, both with the test bed's "localhost" leaf (certs.py).
The default modules are roster, disco, ping, legacy auth (XEP-0078), MUC on
conference.D, proxy65 on proxy.D, vcard, private storage and in-band
registration; ``modules`` replaces that list (names without the "mod_").

Erlang distribution runs without epmd on a port of its own (ERL_DIST_PORT),
so stopping the server by PID leaves nothing behind. As root ejabberdctl
switches to the ejabberd user: the server's folder is owned by it.

Returns (and prints as JSON) pid, port, tls_port, domain, dir, log, node,
ca, users; stop with ``python3 -m testbed stop PID``.
"""
import argparse
import os
import pwd
import subprocess
import sys

from . import TestbedError, certs, free_port, require_netns, spawn, tmpdir, wait_port
from .reaper import watched

_PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DEFAULT_MODULES = ["roster", "disco", "ping", "legacy_auth", "muc", "proxy65", "vcard",
                   "private", "register", "last"]

_MODULE_OPTS = {
    "register": "    ip_access: all\n    access: register\n",
    "muc": "    host: \"conference.@HOST@\"\n    access_create: all\n",
    "proxy65": "    host: \"proxy.@HOST@\"\n    ip: 127.0.0.1\n    port: %(proxy65_port)d\n",
    "vcard": "    search: false\n",
}


def _listener(port, tls, starttls, zlib=False):
    lines = ["  -", "    port: %d" % port, "    ip: \"127.0.0.1\"", "    module: ejabberd_c2s",
             "    max_stanza_size: 1048576", "    shaper: none", "    access: all"]
    if zlib:
        lines.append("    zlib: true")
    if tls:
        lines.append("    tls: true")
    elif starttls:
        lines.append("    starttls: true")
    return "\n".join(lines)


def start(domain="localhost", users=None, port=5222, tls_port=5223, modules=None,
          starttls=True, trust=False, proxy65_port=7777, zlib=False, owner=None, timeout=30.0):
    """Starts ejabberd; it stops by itself once ``owner`` (default: this process) is gone."""
    require_netns()
    users = dict(users or {"alice": "alice-secret", "bob": "bob-secret"})
    d = tmpdir("ejabberd")
    for sub in ("db", "log"):
        os.makedirs(os.path.join(d, sub))
    cs = certs.make(os.path.join(d, "certs"))
    mods = DEFAULT_MODULES if modules is None else list(modules)
    mod_lines = []
    for m in mods:
        opts = _MODULE_OPTS.get(m, "") % {"proxy65_port": proxy65_port}
        mod_lines.append("  mod_%s:%s" % (m, ("\n" + opts.rstrip("\n")) if opts else " {}"))
    yml = "\n".join([
        "hosts:",
        "  - \"%s\"" % domain,
        "loglevel: info",
        "certfiles:",
        "  - \"%s\"" % cs["localhost_pem"],
        "auth_method: internal",
        "auth_password_format: plain",
        "s2s_access: none",
        "registration_timeout: infinity",
        "listen:",
        _listener(port, False, starttls, zlib),
        _listener(tls_port, True, False, zlib),
        "acl:",
        "  local:",
        "    user_regexp: \"\"",
        "access_rules:",
        "  register:",
        "    allow: all",
        "  local:",
        "    allow: local",
        "shaper_rules:",
        "  max_user_sessions: 10",
        "modules:",
        "\n".join(mod_lines),
        ""])
    with open(os.path.join(d, "ejabberd.yml"), "w") as f:
        f.write(yml)
    dist_port = free_port()
    with open(os.path.join(d, "ejabberdctl.cfg"), "w") as f:
        f.write("ERL_DIST_PORT=%d\nERL_EPMD_ADDRESS=127.0.0.1\n"
                "ERL_OPTIONS=\"-env ERL_CRASH_DUMP_BYTES 0\"\n" % dist_port)
    with open(os.path.join(d, "inetrc"), "w") as f:
        f.write('{lookup,["file","native"]}.\n{host,{127,0,0,1}, ["localhost"]}.\n')
    ej = pwd.getpwnam("ejabberd")
    for root, dirs, files in os.walk(d):
        for name in dirs + files:
            os.chown(os.path.join(root, name), ej.pw_uid, ej.pw_gid)
    os.chown(d, ej.pw_uid, ej.pw_gid)
    os.chmod(d, 0o755)
    node = "tovi%d@localhost" % dist_port
    base = ["ejabberdctl", "--config-dir", d, "--config", os.path.join(d, "ejabberd.yml"),
            "--spool", os.path.join(d, "db"), "--logs", os.path.join(d, "log"), "--node", node]
    env = dict(os.environ, EJABBERD_CONFIG_PATH=os.path.join(d, "ejabberd.yml"), HOME=d,
               PYTHONPATH=_PKG_PARENT, TESTBED_REAPER_GRACE="1")
    # Run as the ejabberd user from the start (no su, which makes a session of
    # its own) under the reaper, so the PID covers the whole Erlang tree.
    pid = spawn(watched(["setpriv", "--reuid=ejabberd", "--regid=ejabberd", "--init-groups"]
                        + base + ["foreground"], owner),
                os.path.join(d, "stdout.log"), cwd=d, env=env)
    ok = wait_port(port, pid=pid, timeout=timeout) and wait_port(tls_port, pid=pid,
                                                                   timeout=timeout)
    info = {"pid": pid, "port": port, "tls_port": tls_port, "domain": domain, "dir": d,
            "log": os.path.join(d, "log", "ejabberd.log"), "node": node, "ca": cs["ca"],
            "certs": cs["dir"], "users": {}, "ctl": base, "env_home": d}
    if ok and "muc" in mods:
        info["muc"] = "conference." + domain
    if ok and "proxy65" in mods:
        info["proxy65"] = "proxy." + domain
        info["proxy65_port"] = proxy65_port
        ok = wait_port(proxy65_port, pid=pid, timeout=timeout)
    if not ok:
        from . import stop
        stop(pid)
        raise TestbedError("ejabberd did not start; see %s" % d)
    try:
        for name, password in users.items():
            register(info, name, password)
    except TestbedError:
        from . import stop
        stop(pid)
        raise
    if trust:
        certs.install_ca_bundle(cs["ca"])
    return info


def ctl(info, *args):
    env = dict(os.environ, EJABBERD_CONFIG_PATH=os.path.join(info["dir"], "ejabberd.yml"),
               HOME=info["dir"])
    r = subprocess.run(["setpriv", "--reuid=ejabberd", "--regid=ejabberd", "--init-groups"]
                       + info["ctl"] + list(args), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=info["dir"],
                       env=env, timeout=60)
    if r.returncode != 0:
        raise TestbedError("ejabberdctl %s: %s" %
                           (args[0], (r.stdout + r.stderr).decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def register(info, user, password):
    ctl(info, "register", user, info["domain"], password)
    info["users"][user] = password


def main(argv):
    p = argparse.ArgumentParser(prog="testbed ejabberd")
    p.add_argument("--domain", default="localhost")
    p.add_argument("--user", action="append", default=[], help="NAME:PASSWORD")
    p.add_argument("--port", type=int, default=5222)
    p.add_argument("--tls-port", type=int, default=5223)
    p.add_argument("--modules")
    p.add_argument("--no-starttls", action="store_true")
    p.add_argument("--trust", action="store_true")
    p.add_argument("--zlib", action="store_true", help="offer stream compression")
    p.add_argument("--owner", type=int,
                   help="stop once this PID is gone (default: the caller of the CLI)")
    a = p.parse_args(argv)
    users = dict(u.split(":", 1) for u in a.user) if a.user else None
    mods = [m for m in a.modules.split(",") if m] if a.modules is not None else None
    info = start(domain=a.domain, users=users, port=a.port, tls_port=a.tls_port, modules=mods,
                 starttls=not a.no_starttls, trust=a.trust, zlib=a.zlib, owner=a.owner or os.getppid())
    info.pop("ctl", None)
    return info

"""A throwaway Prosody 0.12 on loopback, for tests.

    python3 -m testbed prosody [--domain D] [--user NAME:PASS]... [--port N]
        [--tls-port N] [--modules m1,m2] [--muc] [--proxy65 PORT] [--require-tls]
        [--no-plain] [--trust] [--certs DIR] [--roster NAME:COUNT]...

Python tests call ``start(...)`` with the same options as keyword arguments.

The server listens for STARTTLS on ``port`` (5222) and for TLS from the first
byte on ``tls_port`` (5223), with a leaf certificate for "localhost" from the
test bed's CA (certs.py). It offers SASL PLAIN and SCRAM-SHA-1 (never
DIGEST-MD5); plain text is allowed without TLS unless ``no_plain``. Users are
registered before it starts. ``trust`` adds the test CA to the system bundle of
this mount namespace, so QCA's system store trusts the server.

Returns (and prints as JSON) pid, port, tls_port, domain, dir, log, config,
ca, users ({name: password}), plus muc/proxy65 names when asked for.
``roster`` gives a user that many contacts ("contactN@contacts.localhost",
subscription both, 20 groups), written straight into the roster store.
Stop it with ``python3 -m testbed stop PID`` (or testbed.stop(pid)).
"""
import argparse
import os
import shutil
import subprocess

from . import TestbedError, certs, require_netns, spawn, tmpdir, wait_port
from .reaper import reaper_env, watched

BASE_MODULES = ["roster", "saslauth", "tls", "disco", "ping", "presence", "message", "iq",
                "posix"]

_CONFIG = """-- written by the test bed
run_as_root = true
pidfile = "%(dir)s/prosody.pid"
data_path = "%(dir)s/data"
log = {{ {{ levels = {{ min = "info" }}, to = "file", filename = "%(dir)s/prosody.log" }} }}
admin_socket = "%(dir)s/admin.sock"
interfaces = {{ "127.0.0.1" }}
c2s_ports = {{ %(port)d }}
c2s_direct_tls_ports = {{ %(tls_port)d }}
s2s_ports = {{}}
http_ports = {{}}
https_ports = {{}}
component_ports = {{ %(component_port)d }}
component_interfaces = {{ "127.0.0.1" }}
network_settings = {{ nagle = false }}
authentication = "internal_plain"
storage = "internal"
c2s_require_encryption = %(require_tls)s
allow_unencrypted_plain_auth = %(plain)s
allow_registration = %(registration)s
modules_enabled = {{ %(modules)s }}
modules_disabled = {{ "s2s", "limits" }}
ssl = {{ certificate = "%(cert)s"; key = "%(key)s"; }}
certificates = "%(dir)s/served"
%(extra)s


VirtualHost "%(domain)s"
    ssl = {{ certificate = "%(cert)s"; key = "%(key)s"; }}
%(components)s
"""


def _lua_bool(v):
    return "true" if v else "false"


def _lua_str(s):
    return '"%s"' % s.replace("\\", "\\\\").replace('"', '\\"')


def start(domain="localhost", users=None, port=5222, tls_port=5223, modules=None, muc=False,
          proxy65=None, require_tls=False, no_plain=False, trust=False, certs_dir=None,
          components=None, owner=None, timeout=15.0, extra="", roster=None):
    """Starts Prosody and waits until both client ports accept; returns its description.

    The server stops by itself once ``owner`` (a PID; this process by default)
    is gone. ``components`` maps an external component's name to its secret (slixmpp
    ComponentXMPP peers connect to ``component_port``). ``extra`` is Lua added to
    the global section, e.g. 'disable_sasl_mechanisms = { "PLAIN" }'."""
    require_netns()
    users = dict(users or {"alice": "alice-secret", "bob": "bob-secret"})
    d = tmpdir("prosody")
    os.makedirs(os.path.join(d, "data"))
    cs = certs.make(certs_dir or os.path.join(d, "certs"))
    # Prosody picks the direct-TLS certificate from its certificates folder by
    # name, and the test set holds several for "localhost" (expired, from the
    # untrusted CA): that folder gets the good one alone.
    served = os.path.join(d, "served")
    os.makedirs(served)
    for ext in ("crt", "key"):
        shutil.copy(cs["localhost" if ext == "crt" else "localhost_key"],
                    os.path.join(served, "localhost." + ext))
    mods = list(BASE_MODULES)
    for m in modules or []:
        if m not in mods:
            mods.append(m)
    comps = []
    out = {}
    if muc:
        comps.append('Component "conference.%s" "muc"' % domain)
        out["muc"] = "conference." + domain
    if proxy65:
        # Prosody reads port and interface options only from the global
        # section; under the component they are ignored (port 5000).
        # It names itself by host name otherwise, which nothing here resolves.
        comps.append('Component "proxy.%s" "proxy65"\n    proxy65_address = "127.0.0.1"'
                     % domain)
        extra = ('proxy65_ports = { %d }\nproxy65_interfaces = { "127.0.0.1" }\n'
                 % int(proxy65)) + extra
        out["proxy65"] = "proxy." + domain
        out["proxy65_port"] = int(proxy65)
    component_port = 5347
    for name, secret in (components or {}).items():
        comps.append('Component %s\n    component_secret = %s' % (_lua_str(name),
                                                                   _lua_str(secret)))
    if components:
        out["component_port"] = component_port
    config = os.path.join(d, "prosody.cfg.lua")
    text = _CONFIG % {
        "dir": d,
        "port": port,
        "tls_port": tls_port,
        "component_port": component_port,
        "require_tls": _lua_bool(require_tls),
        "plain": _lua_bool(not no_plain),
        "registration": _lua_bool("register" in mods),
        "modules": ", ".join(_lua_str(m) for m in mods),
        "cert": cs["localhost"],
        "key": cs["localhost_key"],
        "domain": domain,
        "components": "\n".join(comps),
        "extra": extra.replace("{", "{{").replace("}", "}}"),
    }
    with open(config, "w") as f:
        f.write(text.replace("{{", "{").replace("}}", "}"))
    for name, password in users.items():
        _register(config, name, domain, password)
    if trust:
        certs.install_ca_bundle(cs["ca"])
    log = os.path.join(d, "prosody.log")
    pid = spawn(watched(["prosody", "--config", config, "-F"], owner),
                os.path.join(d, "stdout.log"), env=reaper_env())
    ok = wait_port(port, pid=pid, timeout=timeout) and wait_port(tls_port, pid=pid,
                                                                   timeout=timeout)
    if ok and components:
        ok = wait_port(component_port, pid=pid, timeout=timeout)
    if ok and proxy65:
        ok = wait_port(int(proxy65), pid=pid, timeout=timeout)
    if not ok:
        from . import stop
        stop(pid)
        raise TestbedError("prosody did not start; see %s and %s" % (log, d))
    for name, count in (roster or {}).items():
        write_roster(d, name, count, domain)
    out.update({"pid": pid, "port": port, "tls_port": tls_port, "domain": domain, "dir": d,
                "log": log, "config": config, "ca": cs["ca"], "certs": cs["dir"],
                "users": users})
    return out


def _register(config, user, domain, password):
    r = subprocess.run(["prosodyctl", "--config", config, "register", user, domain, password],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=30)
    if r.returncode != 0:
        raise TestbedError("prosodyctl register %s: %s" %
                           (user, (r.stdout + r.stderr).decode(errors="replace")))


def write_roster(server_dir, user, count, domain="localhost", contacts="contacts.localhost"):
    """Gives user a roster of count contacts; the internal storage reads it at
    the next roster request, so a running server serves it at once."""
    d = os.path.join(server_dir, "data", domain.replace(".", "%2e"), "roster")
    os.makedirs(d, exist_ok=True)
    lines = ["return {", "\t[false] = { [\"version\"] = 1; };"]
    for i in range(count):
        lines.append('\t[%s] = { ["subscription"] = "both"; ["name"] = %s; '
                     '["groups"] = { [%s] = true; }; };'
                     % (_lua_str("contact%d@%s" % (i, contacts)), _lua_str("Contact %d" % i),
                        _lua_str("Group %d" % (i % 20))))
    lines.append("};")
    with open(os.path.join(d, user + ".dat"), "w") as f:
        f.write("\n".join(lines) + "\n")


def register(info, user, password):
    """Adds a user to a running server (internal_plain reads the store on each login)."""
    _register(info["config"], user, info["domain"], password)
    info["users"][user] = password


def main(argv):
    p = argparse.ArgumentParser(prog="testbed prosody")
    p.add_argument("--domain", default="localhost")
    p.add_argument("--user", action="append", default=[], help="NAME:PASSWORD")
    p.add_argument("--port", type=int, default=5222)
    p.add_argument("--tls-port", type=int, default=5223)
    p.add_argument("--modules", default="")
    p.add_argument("--muc", action="store_true")
    p.add_argument("--proxy65", type=int)
    p.add_argument("--component", action="append", default=[], help="NAME:SECRET")
    p.add_argument("--require-tls", action="store_true")
    p.add_argument("--no-plain", action="store_true")
    p.add_argument("--trust", action="store_true")
    p.add_argument("--certs")
    p.add_argument("--roster", action="append", default=[], help="NAME:COUNT")
    p.add_argument("--owner", type=int,
                   help="stop once this PID is gone (default: the caller of the CLI)")
    a = p.parse_args(argv)
    users = dict(u.split(":", 1) for u in a.user) if a.user else None
    comps = dict(c.split(":", 1) for c in a.component) if a.component else None
    return start(domain=a.domain, users=users, port=a.port, tls_port=a.tls_port,
                 modules=[m for m in a.modules.split(",") if m], muc=a.muc, proxy65=a.proxy65,
                 require_tls=a.require_tls, no_plain=a.no_plain, trust=a.trust,
                 certs_dir=a.certs, components=comps, owner=a.owner or os.getppid(),
                 roster={r.split(":")[0]: int(r.split(":")[1]) for r in a.roster})

"""A scripted XMPP server for what no real server sends on purpose.

    python3 -m testbed fakeserver [--port N] [--address A]

One process serves any number of client connections, one thread each. The
first label of the domain a client opens its stream to picks the script
("alice@stanza-close" runs "stanza-close"), so a test starts the server once
and connects to a different domain per case. Without TLS: clients connect
with no TLS handler and plain text allowed. The account is alice with the
password "fake-secret" (SASL PLAIN, or the legacy login on pre-1.0 scripts;
DIGEST-MD5 or SCRAM-SHA-1 alone on the digest and scram scripts).

Scripts (after a normal PLAIN login and bind unless noted):
  ok               stays open; echoes each message body back ("echo: BODY")
  stanza-close     a message and the stream's end tag in one chunk
  stanza-error     a message and a system-shutdown stream error in one chunk
  shutdown-close   the same, and the connection closed right after it
  roster-shutdown  answers the roster request with ROSTER_ITEMS items, then
                   (each in a write of its own) a system-shutdown stream error,
                   TLS close_notify (behind TLS) and the end of the connection
  roster-cut       the same roster, then the connection just ends (no
                   stream error, no close_notify)
  split-secret     a message with a room password and a form with a
                   text-private value, each cut in two sends inside the secret
  malformed        a mismatched end tag
  deep             100000 nested elements
  dtd              a DOCTYPE with an entity bomb before the stream header
  see-other-host, host-unknown, conflict, system-shutdown
                   that stream error instead of the first features
  sasl-temp, sasl-notauth, sasl-authzid
                   that SASL failure instead of success
  bind-conflict, bind-other
                   a bind error with "conflict" / "undefined-condition"
  no-bind          no bind feature after SASL
  compress-fail    offers zlib compression and refuses it
  flood-features   17 MiB of white space right after the first features
                   (which offer no STARTTLS, so the client warns its owner)
  legacy, legacy-plain, legacy-401
                   a header without version and the XEP-0078 login (digest
                   and password offered / password only / auth_2 refused 401)
  digest, digest-final
                   DIGEST-MD5 checked against the password; rspauth in a last
                   challenge / in the data of <success/>
  scram            SCRAM-SHA-1 checked against the password; the server's
                   signature in the data of <success/>
The servers that prove nothing (they never check the client's answer, as one
that does not know the password would), then bind as usual:
  digest-skip      <success/> with no data right after the client's response
  digest-noproof   a last challenge without rspauth, then <success/>
  digest-badproof  <success/> carrying a wrong rspauth
  scram-nodata     <success/> with no data after the client's proof
  scram-badproof   <success/> carrying a wrong server signature
Returns {"pid", "port", "password"}.
"""
import argparse
import base64
import hashlib
import hmac
import os
import re
import socket
import subprocess
import sys
import threading
import time

from . import TestbedError, free_port, require_netns, tmpdir, wait_port
from .reaper import watched

PASSWORD = "fake-secret"
ROSTER_ITEMS = 5000
_PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

NS_STREAMS = "urn:ietf:params:xml:ns:xmpp-streams"


class _Conn:
    def __init__(self, sock):
        self.s = sock
        self.buf = b""
        self.s.settimeout(20)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.s.sendall(data)

    def wait(self, pattern):
        rx = re.compile(pattern, re.S)
        while True:
            m = rx.search(self.buf)
            if m:
                self.buf = self.buf[m.end():]
                return m
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk


def _header(domain, version=True, sid="fake-1"):
    return ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
            "xmlns:stream='http://etherx.jabber.org/streams' id='%s' from='%s'%s>"
            % (sid, domain, " version='1.0'" if version else ""))


def _stream_error(cond, text=None):
    t = "<text xmlns='%s'>%s</text>" % (NS_STREAMS, text) if text else ""
    return "<stream:error><%s xmlns='%s'/>%s</stream:error></stream:stream>" % (cond, NS_STREAMS,
                                                                              t)


def _open(c):
    m = c.wait(rb"<stream:stream[^>]*>")
    to = re.search(rb"to=['\"]([^'\"]*)['\"]", m.group(0))
    return to.group(1).decode() if to else ""


def _legacy(c, script, domain):
    c.send(_header(domain, version=False, sid="3EE948B0"))
    m = c.wait(rb"<iq[^>]*id=['\"]auth_1['\"].*?</iq>")
    fields = "<password/>" if script == "legacy-plain" else "<password/><digest/>"
    c.send("<iq type='result' id='auth_1'><query xmlns='jabber:iq:auth'><username>alice"
           "</username>%s<resource/></query></iq>" % fields)
    m = c.wait(rb"<iq[^>]*id=['\"]auth_2['\"].*?</iq>")
    if script == "legacy-401":
        c.send("<iq type='error' id='auth_2'><error code='401' type='auth'>"
               "<not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
        return False
    import hashlib
    body = m.group(0).decode()
    want = hashlib.sha1(("3EE948B0" + PASSWORD).encode()).hexdigest()
    if want not in body and "<password>%s</password>" % PASSWORD not in body:
        c.send("<iq type='error' id='auth_2'><error code='401'/></iq>")
        return False
    c.send("<iq type='result' id='auth_2'/>")
    return True


_NS_SASL = "urn:ietf:params:xml:ns:xmpp-sasl"


def _sasl_send(c, name, data=None):
    if data is None:
        c.send("<%s xmlns='%s'/>" % (name, _NS_SASL))
    else:
        c.send("<%s xmlns='%s'>%s</%s>" % (name, _NS_SASL, base64.b64encode(data).decode(), name))


def _sasl_wait(c, name):
    m = c.wait(rb"<%s[^>]*/>|<%s[^>]*>([^<]*)</%s>" % ((name.encode(),) * 3))
    try:
        return base64.b64decode(m.group(1) or b"")
    except ValueError:
        return b""


def _pairs(data):
    return {k.decode(): (q if q is not None else b).decode()
            for k, q, b in ((m.group(1), m.group(2), m.group(3)) for m in
                            re.finditer(rb'([\w-]+)=(?:"([^"]*)"|([^,]*))', data))}


def _md5(b):
    return hashlib.md5(b).digest()


def _digest(c, script, domain):
    """DIGEST-MD5 (RFC 2831). True when the script sends <success/>."""
    nonce = base64.b64encode(os.urandom(12)).decode()
    _sasl_send(c, "challenge", ('realm="%s",nonce="%s",qop="auth",charset=utf-8,'
                                'algorithm=md5-sess' % (domain, nonce)).encode())
    r = _pairs(_sasl_wait(c, "response"))
    if script == "digest-skip":
        _sasl_send(c, "success")
        return True
    if script == "digest-noproof":
        _sasl_send(c, "challenge", b"qop=auth")
        _sasl_wait(c, "response")
        _sasl_send(c, "success")
        return True
    if script == "digest-badproof":
        _sasl_send(c, "success", b"rspauth=" + b"0" * 32)
        return True
    a1 = (_md5(("%s:%s:%s" % (r.get("username"), r.get("realm", ""), PASSWORD)).encode())
          + (":%s:%s" % (r.get("nonce"), r.get("cnonce"))).encode())
    if r.get("authzid"):
        a1 += (":" + r["authzid"]).encode()
    ha1 = hashlib.md5(a1).hexdigest()
    tail = ":%s:%s:%s:%s:" % (nonce, r.get("nc"), r.get("cnonce"), r.get("qop"))
    uri = r.get("digest-uri", "")

    def kd(a2):
        return hashlib.md5((ha1 + tail + hashlib.md5(a2.encode()).hexdigest()).encode()).hexdigest()

    if (r.get("username") != "alice" or r.get("nonce") != nonce or uri != "xmpp/" + domain
            or not hmac.compare_digest(r.get("response", ""), kd("AUTHENTICATE:" + uri))):
        _sasl_send(c, "failure")
        return False
    rspauth = ("rspauth=" + kd(":" + uri)).encode()
    if script == "digest-final":
        _sasl_send(c, "success", rspauth)
        return True
    _sasl_send(c, "challenge", rspauth)
    _sasl_wait(c, "response")
    _sasl_send(c, "success")
    return True


def _scram(c, script, first):
    """SCRAM-SHA-1 (RFC 5802) from the client's first message."""
    parts = first.split(b",", 2)
    if len(parts) < 3:
        _sasl_send(c, "failure")
        return False
    gs2, bare = parts[0], parts[2]
    cnonce = _pairs(bare).get("r", "")
    salt = os.urandom(16)
    iters = 4096
    server_first = ("r=%s%s,s=%s,i=%d" % (cnonce, base64.b64encode(os.urandom(12)).decode(),
                                          base64.b64encode(salt).decode(), iters)).encode()
    _sasl_send(c, "challenge", server_first)
    final = _sasl_wait(c, "response")
    if script == "scram-nodata":
        _sasl_send(c, "success")
        return True
    if script == "scram-badproof":
        _sasl_send(c, "success", b"v=" + base64.b64encode(os.urandom(20)))
        return True

    without_proof, _, proof = final.rpartition(b",p=")
    auth_message = bare + b"," + server_first + b"," + without_proof
    salted = hashlib.pbkdf2_hmac("sha1", PASSWORD.encode(), salt, iters)
    client_key = hmac.new(salted, b"Client Key", hashlib.sha1).digest()
    signature = hmac.new(hashlib.sha1(client_key).digest(), auth_message, hashlib.sha1).digest()
    want = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, signature)))
    if _pairs(bare).get("n") != "alice" or not hmac.compare_digest(proof, want) or gs2 not in (
            b"n", b"y"):
        _sasl_send(c, "failure")
        return False
    server_key = hmac.new(salted, b"Server Key", hashlib.sha1).digest()
    v = hmac.new(server_key, auth_message, hashlib.sha1).digest()
    _sasl_send(c, "success", b"v=" + base64.b64encode(v))
    return True


def _login(c, script, domain):
    if script.startswith("legacy"):
        return _legacy(c, script, domain)
    if script == "dtd":
        c.send("<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>"
               "<!ENTITY lol2 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>"
               "<!ENTITY lol3 '&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;'>]>"
               "<stream:stream xmlns='jabber:client' "
               "xmlns:stream='http://etherx.jabber.org/streams' id='x' version='1.0'>"
               "<stream:features>&lol3;</stream:features>")
        return False
    c.send(_header(domain))
    if script in ("see-other-host", "host-unknown", "conflict", "system-shutdown"):
        text = "elsewhere.example" if script == "see-other-host" else "go away"
        if script == "see-other-host":
            c.send("<stream:error><see-other-host xmlns='%s'>elsewhere.example</see-other-host>"
                   "</stream:error></stream:stream>" % NS_STREAMS)
        else:
            c.send(_stream_error(script, text))
        return False
    comp = ("<compression xmlns='http://jabber.org/features/compress'><method>zlib</method>"
            "</compression>") if script == "compress-fail" else ""
    mech = ("DIGEST-MD5" if script.startswith("digest") else
            "SCRAM-SHA-1" if script.startswith("scram") else "PLAIN")
    c.send("<stream:features>%s<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
           "<mechanism>%s</mechanism></mechanisms></stream:features>" % (comp, mech))
    if script == "flood-features":
        c.send(b" " * (17 << 20))
        return False
    m = c.wait(rb"<compress.*?</compress>|<auth[^>]*/>|<auth[^>]*>([^<]*)</auth>")
    if m.group(0).startswith(b"<compress"):
        c.send("<failure xmlns='http://jabber.org/protocol/compress'><setup-failed/></failure>")
        return False
    try:
        creds = base64.b64decode(m.group(1) or b"")
    except ValueError:
        creds = b""
    if mech == "DIGEST-MD5" and not _digest(c, script, domain):
        return False
    if mech == "SCRAM-SHA-1" and not _scram(c, script, creds):
        return False
    if mech == "PLAIN":
        fail = {"sasl-temp": "temporary-auth-failure", "sasl-notauth": "not-authorized",
                "sasl-authzid": "invalid-authzid"}.get(script)
        if fail is None and creds.split(b"\0")[1:] != [b"alice", PASSWORD.encode()]:
            fail = "not-authorized"
        if fail:
            c.send("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><%s/></failure>" % fail)
            return False
        c.send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")
    _open(c)
    c.send(_header(domain, sid="fake-2"))
    if script == "no-bind":
        c.send("<stream:features/>")
        return False
    c.send("<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>")
    m = c.wait(rb"<iq.*?</iq>")
    res = re.search(rb"<resource>([^<]*)</resource>", m.group(0))
    res = res.group(1).decode() if res else "fake"
    if script in ("bind-conflict", "bind-other"):
        cond = "conflict" if script == "bind-conflict" else "undefined-condition"
        c.send("<iq type='error' id='bind_1'><error type='cancel'><%s "
               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>" % cond)
        return False
    c.send("<iq type='result' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
           "<jid>alice@%s/%s</jid></bind></iq>" % (domain, res))
    return True


def _after(c, script, domain):
    msg = ("<message from='bob@%s/x' to='alice@%s' type='chat' id='last'>"
           "<body>last words</body></message>" % (domain, domain))
    if script == "stanza-close":
        c.send(msg + "</stream:stream>")
    elif script in ("stanza-error", "shutdown-close"):
        c.send(msg + _stream_error("system-shutdown"))
    elif script in ("roster-shutdown", "roster-cut"):
        m = c.wait(rb"<iq[^>]*>\s*<query xmlns=['\"]jabber:iq:roster['\"]\s*/>\s*</iq>")
        iq_id = re.search(rb"id=['\"]([^'\"]*)['\"]", m.group(0)).group(1).decode()
        items = "".join("<item jid='contact%d@contacts.%s' name='Contact %d' subscription='both'>"
                        "<group>Group %d</group></item>" % (i, domain, i, i % 20)
                        for i in range(ROSTER_ITEMS))
        c.send("<iq type='result' id='%s'><query xmlns='jabber:iq:roster'>%s</query></iq>"
               % (iq_id, items))
        if script == "roster-shutdown":
            # A write of its own, as Prosody's: behind TLS a record of its own.
            c.send(_stream_error("system-shutdown"))
            if hasattr(c.s, "close_notify"):
                c.s.close_notify()
    elif script == "split-secret":
        for part in ("<message from='bob@%s/x' to='alice@%s' id='s1'><x xmlns="
                     "'http://jabber.org/protocol/muc#user'><password>SPLITONE" % (domain, domain),
                     "SPLITTWO</password></x><body>b</body></message>",
                     "<iq from='%s' type='result' id='f1'><query xmlns='jabber:iq:register'><x "
                     "xmlns='jabber:x:data' type='form'><field type='text-private' var='pin'>"
                     "<value>FORMONE" % domain,
                     "FORMTWO</value></field></x></query></iq>"):
            c.send(part)
            time.sleep(0.3)
    elif script == "malformed":
        c.send("<message><a></b></message>")
    elif script == "deep":
        c.send("<message>" + "<a>" * 100000)
    else:
        return False
    return True


def _serve(sock):
    c = _Conn(sock)
    try:
        domain = _open(c)
        script = domain.split(".")[0]
        if _login(c, script, domain) and _after(c, script, domain):
            if script in ("shutdown-close", "roster-shutdown", "roster-cut"):
                return
            time.sleep(2)
        # ok and finished scripts: echo messages until the client closes.
        while True:
            m = c.wait(rb"</stream:stream>|<message[^>]*>.*?</message>|<message[^>]*/>")
            if m.group(0).startswith(b"</stream"):
                c.send("</stream:stream>")
                break
            body = re.search(rb"<body>([^<]*)</body>", m.group(0))
            if body:
                c.send("<message from='echo@%s' type='chat'><body>echo: %s</body></message>"
                       % (domain, body.group(1).decode()))
    except (EOFError, OSError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def _run(port, address):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((address, port))
    ls.listen(16)
    while True:
        s, _ = ls.accept()
        threading.Thread(target=_serve, args=(s,), daemon=True).start()


def start(port=None, owner=None, timeout=10.0, address="127.0.0.1"):
    """``address``: another loopback address serves a fixed port (an account
    with a host always connects to 5222) beside a server that holds it."""
    require_netns()
    port = port or free_port()
    d = tmpdir("fakeserver")
    log = os.path.join(d, "fakeserver.log")
    env = dict(os.environ, PYTHONPATH=_PKG_PARENT)
    with open(log, "ab") as out:
        proc = subprocess.Popen(watched([sys.executable, "-m", "testbed.fakeserver", "--run",
                                         "--port", str(port), "--address", address], owner),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                env=env, start_new_session=True)
    if not wait_port(port, host=address, pid=proc.pid, timeout=timeout):
        from . import stop
        stop(proc.pid)
        raise TestbedError("fakeserver did not start; see %s" % log)
    return {"pid": proc.pid, "port": port, "password": PASSWORD, "log": log}


def main(argv):
    p = argparse.ArgumentParser(prog="testbed fakeserver")
    p.add_argument("--port", type=int)
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--run", action="store_true")
    p.add_argument("--owner", type=int,
                   help="stop once this PID is gone (default: the caller of the CLI)")
    a = p.parse_args(argv)
    if a.run:
        _run(a.port, a.address)
        return {}
    return start(a.port, owner=a.owner or os.getppid(), address=a.address)


if __name__ == "__main__":
    main(sys.argv[1:])

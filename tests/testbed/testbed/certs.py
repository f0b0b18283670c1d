"""Throwaway TLS certificates for tests, made with the openssl command.

    python3 -m testbed certs DIR         make the set in DIR (created when missing)
    python3 -m testbed certs install CA  add CA to the system bundle (namespace only)

``make(dir)`` writes, with RSA 2048 keys and SHA-256 signatures:
  ca.crt/ca.key                 the test CA
  localhost.crt/.key            leaf for DNS:localhost (and 127.0.0.1), signed by the CA
  other.crt/.key                leaf for DNS:other.example, signed by the CA
  expired.crt/.key              leaf for DNS:localhost whose validity ended in 2021
  untrusted-ca.crt/.key         a second CA that nothing trusts
  untrusted.crt/.key            leaf for DNS:localhost signed by the untrusted CA
  xmpp.crt/.key                 leaf for CN other.example whose only name for XMPP
                                is the id-on-xmppAddr entry "localhost" (RFC 6120)
and returns a dict of those paths (keys without extension: "ca", "localhost",
"localhost_key", ...). Each leaf's .pem holds the certificate followed by its
key, for servers that want one file. Nothing here has a PID: the JSON is a
description, not a peer, so never hand it to ``stop``.

``install_ca_bundle(ca)`` bind-mounts the system bundle plus ``ca`` over
/etc/ssl/certs/ca-certificates.crt, the file QCA::systemStore() and OpenSSL read.
Only inside tests/testbed/netns-run.sh: the mount stays in that namespace.
"""
import os
import subprocess
import tempfile

from . import TestbedError, require_netns

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

_CA_EXT = """basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
"""

_LEAF_EXT = """basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=%s
"""

# openssl ca is the only 3.0 command that takes explicit validity dates.
_CA_CONF = """[ca]
default_ca = tb
[tb]
dir = %(dir)s
database = %(dir)s/index.txt
new_certs_dir = %(dir)s
serial = %(dir)s/serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
"""


def _run(args, cwd):
    r = subprocess.run(["openssl"] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise TestbedError("openssl %s: %s" % (args[0], r.stderr.decode(errors="replace")))


def _key(d, name):
    _run(["genrsa", "-out", name + ".key", "2048"], d)


def _ca(d, name, cn):
    _key(d, name)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write(_CA_EXT)
    _run(["req", "-x509", "-new", "-key", name + ".key", "-sha256", "-days", "3650",
          "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", name + ".crt"], d)


def _leaf(d, name, ca, cn, san, start=None, end=None):
    _key(d, name)
    _run(["req", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-out", name + ".csr"], d)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write(_LEAF_EXT % san)
    if start is None:
        _run(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
              "-CAcreateserial", "-sha256", "-days", "825", "-extfile", name + ".ext",
              "-out", name + ".crt"], d)
    else:
        cadir = os.path.join(d, "ca-db")
        os.makedirs(cadir, exist_ok=True)
        open(os.path.join(cadir, "index.txt"), "a").close()
        with open(os.path.join(cadir, "serial"), "w") as f:
            f.write("%x\n" % (0x1000 + len(os.listdir(d))))
        conf = os.path.join(cadir, "ca.conf")
        with open(conf, "w") as f:
            f.write(_CA_CONF % {"dir": cadir})
        _run(["ca", "-batch", "-config", conf, "-notext", "-cert", ca + ".crt", "-keyfile",
              ca + ".key", "-startdate", start, "-enddate", end, "-extfile", name + ".ext",
              "-in", name + ".csr", "-out", name + ".crt"], d)
    with open(os.path.join(d, name + ".pem"), "w") as out:
        for part in (name + ".crt", name + ".key"):
            with open(os.path.join(d, part)) as f:
                out.write(f.read())


def make(d=None):
    d = d or tempfile.mkdtemp(prefix="tovi-certs-")
    os.makedirs(d, exist_ok=True)
    d = os.path.abspath(d)
    _ca(d, "ca", "Tovi Test CA")
    _leaf(d, "localhost", "ca", "localhost", "DNS:localhost,IP:127.0.0.1")
    _leaf(d, "other", "ca", "other.example", "DNS:other.example")
    _leaf(d, "expired", "ca", "localhost", "DNS:localhost",
          start="20200101000000Z", end="20210101000000Z")
    _leaf(d, "xmpp", "ca", "other.example",
          "DNS:other.example,otherName:1.3.6.1.5.5.7.8.5;UTF8:localhost")
    _ca(d, "untrusted-ca", "Tovi Untrusted CA")
    _leaf(d, "untrusted", "untrusted-ca", "localhost", "DNS:localhost")
    # Servers that drop root (ejabberd) must read their key: throwaway keys, so world-readable.
    os.chmod(d, 0o755)
    for root, dirs, files in os.walk(d):
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    out = {"dir": d}
    for name in ("ca", "localhost", "other", "expired", "xmpp", "untrusted-ca", "untrusted"):
        key = name.replace("-", "_")
        out[key] = os.path.join(d, name + ".crt")
        out[key + "_key"] = os.path.join(d, name + ".key")
        if os.path.exists(os.path.join(d, name + ".pem")):
            out[key + "_pem"] = os.path.join(d, name + ".pem")
    return out


def install_ca_bundle(ca, target=SYSTEM_BUNDLE):
    """Trust ``ca`` system-wide inside this mount namespace; returns the bundle path."""
    require_netns()
    bundle = os.path.join(tempfile.mkdtemp(prefix="tovi-bundle-"), "ca-certificates.crt")
    with open(bundle, "w") as out:
        if os.path.exists(target):
            with open(target) as f:
                out.write(f.read())
        with open(ca) as f:
            out.write("\n" + f.read())
    r = subprocess.run(["mount", "--bind", bundle, target], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise TestbedError("mount --bind %s: %s" % (target, r.stderr.decode(errors="replace")))
    return bundle


def main(argv):
    if argv[:1] == ["install"] and len(argv) == 2:
        return {"bundle": install_ca_bundle(argv[1])}
    if len(argv) > 1:
        raise TestbedError("usage: certs [DIR] | certs install CA")
    return make(argv[0] if argv else None)

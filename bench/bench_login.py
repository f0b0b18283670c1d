"""Login benchmark: the back end through the bridge beside slixmpp, on the same
local Prosody (STARTTLS on 5222, Nagle off) in the same run, once with SASL
PLAIN and once with SCRAM (Prosody offers only that one).

    tests/testbed/netns-run.sh /usr/bin/python3 bench/bench_login.py [--runs N]

For the back end, from the setStatus "Online" request written to the stand-in
to notify_accountConnectedToServer (TCP connected, after the SRV lookup
through a local dnsmasq) and to the session answer read in the XML trace
(TLS, SASL, bind and session done); each run then logs out at once. One more
login per mechanism runs to notify_statusUpdated "Online", which comes after
the fixed 5000 ms wait between the session and the roster request: that wait
is printed apart. For slixmpp, from connect() to its "connected" and
"session_start" events. Figures are the median of N runs, with the fastest.
"""
import argparse
import asyncio
import logging
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "testbed"))

from testbed import TestbedError, backend, dns, prosody, stop  # noqa: E402

WAIT_MS = 5000
MECHS = {"PLAIN": 'disable_sasl_mechanisms = { "SCRAM-SHA-1", "SCRAM-SHA-256" }',
         "SCRAM": 'disable_sasl_mechanisms = { "PLAIN" }'}
PASSWORD = "bench-Pw-" + os.urandom(4).hex()


def ms(a, b):
    return (b - a) * 1000.0


def bridge_runs(b, uuid, runs):
    conn, sess, mechs = [], [], set()
    for _ in range(runs):
        t0 = time.monotonic()
        since = b.set_status(uuid, "Online")
        c = b.wait(lambda e: e.get("method") == "notify_accountConnectedToServer", since=since,
                   what="connected")
        t1 = b.time_of(c)
        out = b.wait(lambda e: e.get("method") == "notify_accountXmlIO"
                     and backend.args_of(e).get("inbound") is False
                     and "urn:ietf:params:xml:ns:xmpp-session" in backend.args_of(e)["xml"],
                     since=since, what="the session request")
        sid = re.search(r"id=['\"]([^'\"]+)", backend.args_of(out)["xml"]).group(1)
        ans = b.wait(lambda e: e.get("method") == "notify_accountXmlIO"
                     and backend.args_of(e).get("inbound") is True
                     and re.search(r"id=['\"]%s['\"]" % re.escape(sid),
                                   backend.args_of(e)["xml"]),
                     since=since, what="the session answer")
        t2 = b.time_of(ans)
        for a in b.notifies("notify_accountXmlIO", since):
            m = re.search(r"<auth[^>]*mechanism=['\"]([^'\"]+)", a.get("xml", ""))
            if m and a.get("inbound") is False:
                mechs.add(m.group(1))
        conn.append(ms(t0, t1))
        sess.append(ms(t0, t2))
        since = b.set_status(uuid, "Offline")
        b.wait_notify("notify_statusUpdated", since=since, accountUUID=uuid, show="Offline")
        time.sleep(0.1)  # the clean-up runs
    return conn, sess, mechs


def bridge_online(b, uuid):
    """One login to "Online": (session, the wait, roster and presence) in ms,
    the wait measured from the session answer to the roster request."""
    t0 = time.monotonic()
    since = b.set_status(uuid, "Online")
    up = b.wait(lambda e: e.get("method") == "notify_statusUpdated", since=since, timeout=30,
                what="Online")
    marks, sid = {}, None
    for e in b.events[since:]:
        a = backend.args_of(e)
        if e.get("method") != "notify_accountXmlIO":
            continue
        if a["inbound"] is False and "xmpp-session" in a["xml"]:
            sid = re.search(r"id=['\"]([^'\"]+)", a["xml"]).group(1)
        elif (a["inbound"] is True and sid and "session" not in marks
              and re.search(r"id=['\"]%s['\"]" % re.escape(sid), a["xml"])):
            marks["session"] = b.time_of(e)
        elif a["inbound"] is False and "jabber:iq:roster" in a["xml"] and "roster" not in marks:
            marks["roster"] = b.time_of(e)
    t_up = b.time_of(up)
    show = backend.args_of(up)["show"]
    since = b.set_status(uuid, "Offline")
    b.wait_notify("notify_statusUpdated", since=since, accountUUID=uuid, show="Offline")
    time.sleep(0.1)
    if show != "Online" or len(marks) != 2:
        raise TestbedError("the login ended %s (%r)" % (show, sorted(marks)))
    return (ms(t0, marks["session"]), ms(marks["session"], marks["roster"]),
            ms(marks["roster"], t_up))


def slixmpp_runs(ca, runs):
    import slixmpp

    conn, sess, mechs = [], [], set()
    loop = asyncio.get_event_loop()
    for i in range(runs):
        c = slixmpp.ClientXMPP("bob@localhost/bench%d" % i, PASSWORD)
        c.ca_certs = ca
        stamps = {}
        done = asyncio.Event()
        c.add_event_handler("connected", lambda *_: stamps.setdefault("conn", time.monotonic()))

        def started(_, c=c):
            stamps["sess"] = time.monotonic()
            try:
                mechs.add(c["feature_mechanisms"].mech.name)
            except Exception:  # noqa: BLE001 - only for the report
                pass
            c.disconnect()

        c.add_event_handler("session_start", started)
        c.add_event_handler("disconnected", lambda *_: done.set())
        c.add_event_handler("connection_failed", lambda *_: done.set())
        c.add_event_handler("failed_auth", lambda *_: done.set())
        t0 = time.monotonic()
        c.connect(address=("127.0.0.1", 5222))
        loop.run_until_complete(asyncio.wait_for(done.wait(), 30))
        if "sess" not in stamps:
            raise TestbedError("slixmpp did not log in")
        conn.append(ms(t0, stamps["conn"]))
        sess.append(ms(t0, stamps["sess"]))
    return conn, sess, mechs


def fig(xs):
    return "%7.1f ms [%6.1f]" % (statistics.median(xs), min(xs))


def main(argv):
    p = argparse.ArgumentParser(prog="bench_login")
    p.add_argument("--runs", type=int, default=10)
    a = p.parse_args(argv)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)  # slixmpp's leftover tasks
    if os.environ.get("TOVI_IN_NETNS") != "1":
        print("run inside tests/testbed/netns-run.sh", file=sys.stderr)
        return 77
    resolver = dns.start(srv=["_xmpp-client._tcp.localhost,xmpp.bench.test,5222,0,0"],
                         hosts=["xmpp.bench.test,127.0.0.1"], resolv=True)
    rows = []
    try:
        for mech, extra in MECHS.items():
            server = prosody.start(users={"alice": PASSWORD, "bob": PASSWORD}, trust=True,
                                   extra=extra)
            b = backend.Backend()
            try:
                b.set_client_info()
                b.set_account("bench", "alice@localhost", "", PASSWORD, "bench", False)
                bridge_runs(b, "bench", 1)  # warm-up: libraries, caches
                slixmpp_runs(server["ca"], 1)
                bc, bs, bm = bridge_runs(b, "bench", a.runs)
                sc, ss, sm = slixmpp_runs(server["ca"], a.runs)
                online = bridge_online(b, "bench")
                rows.append((mech, bc, bs, bm, sc, ss, sm, online))
                code = b.quit()
                if code != 0 or b.leaks(backend.secrets("alice", "localhost", PASSWORD)):
                    raise TestbedError("back end exit %r or a secret in its output" % code)
            finally:
                if b.proc.poll() is None:
                    b.kill()
                stop(server["pid"])
    finally:
        stop(resolver["pid"])

    print("Login to a local Prosody over STARTTLS (Nagle off); median of %d runs [fastest]"
          % a.runs)
    print("%-7s %-34s %-20s %-20s" % ("SASL", "step (from the request)", "tovi, bridge",
                                      "slixmpp"))
    for mech, bc, bs, bm, sc, ss, sm, online in rows:
        used = "%s / %s" % (",".join(sorted(bm)) or "?", ",".join(sorted(sm)) or "?")
        print("%-7s %-34s %-20s %-20s" % (mech, "TCP connected", fig(bc), fig(sc)))
        print("%-7s %-34s %-20s %-20s" % ("", "session established", fig(bs), fig(ss)))
        print("%-7s %-34s %-20s %-20s" % ("", "  of which connected to session",
                                          fig([s - c for s, c in zip(bs, bc)]),
                                          fig([s - c for s, c in zip(ss, sc)])))
        print("%-7s %-34s %s" % ("", "mechanism used (tovi / slixmpp)", used))
        print("%-7s %-34s session %.1f ms + wait %.1f ms (fixed %d ms) + roster and "
              "presence %.1f ms" % ("", "one login to \"Online\"", online[0], online[1],
                                    WAIT_MS, online[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

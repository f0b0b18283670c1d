"""The main job's driver (scripts/run.sh starts it; see there for the options).

Local mode (inside tests/testbed/netns-run.sh): a throwaway Prosody with two
users, alice (the account the back end logs in) and bob (a slixmpp peer
subscribed to alice that reports every presence it receives), dnsmasq as the
resolver, and the back end under the stand-in. Without -i it drives a login,
a chat message to bob's echoing resource and its answer, a file sent to bob's
file resource through the server's bytestream proxy, a room alice creates
that bob's room resource joins (a message each way), a status change and a
logout and prints one line per notification; with -i
a person types requests. With --jid it talks to an outside server instead.
"""
import argparse
import getpass
import hashlib
import json
import os
import shlex
import sys
import tempfile
import threading
import time

_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, os.path.join(_TESTS, "testbed"))
sys.path.insert(0, os.path.join(_TESTS, "e2e"))

from testbed import backend  # noqa: E402

UUID = "main"
T0 = time.monotonic()
_out = threading.Lock()


def say(text):
    with _out:
        print("%7.3f  %s" % (time.monotonic() - T0, text), flush=True)


def value(v):
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def transcript(show_xml):
    hidden = [0]

    def on_event(e):
        kind = e.get("kind")
        if kind in ("notify", "reply"):
            args = backend.args_of(e)
            if e["method"] == "notify_accountXmlIO":
                if not show_xml:
                    hidden[0] += 1
                    return
                xml = args.get("xml", "")
                args = dict(args, xml=xml if len(xml) <= 150 else xml[:147] + "...")
            say("%s  %s" % (e["method"], " ".join("%s=%s" % (k, value(v))
                                                   for k, v in args.items())))
        elif kind == "sent":
            if not e.get("accepted", True):
                say("(request %s refused by the back end)" % e.get("method"))
        elif kind == "error":
            say("(stand-in: %s)" % e.get("what"))
    return on_event, hidden


def watch_peer(info, stop_flag):
    """Prints what bob receives, as it arrives."""
    from testbed import watcher

    seen = 0
    while not stop_flag.is_set():
        got = watcher.read(info)
        for p in got[seen:]:
            if not p["from"].startswith("bob@"):
                say("peer bob sees presence from %s: %s%s%s" % (
                    p["from"], p["type"], " show=" + p["show"] if p["show"] else "",
                    " status=" + value(p["status"]) if p["status"] else ""))
        seen = len(got)
        time.sleep(0.05)


class Local:
    def __init__(self):
        from testbed import dns, prosody, watcher

        say("starting a throwaway Prosody on loopback (private namespace)")
        self.alice_pw = os.urandom(9).hex()
        bob_pw = os.urandom(9).hex()
        self.dns = dns.start(resolv=True, resolv_options="timeout:1 attempts:1")
        self.server = prosody.start(users={"alice": self.alice_pw, "bob": bob_pw}, trust=True,
                                    muc=True, proxy65=5299)
        watcher.subscribe_both(self.server, "alice", "bob")
        self.bob = watcher.start("bob@localhost", bob_pw)
        from testbed import peer
        # A second resource of bob that answers each chat message with its body.
        self.echo = peer.start("bob@localhost", bob_pw, echo=True, resource="echo")
        from testbed import mucpeer
        # A third one that joins alice's room once she has unlocked it.
        self.muc = mucpeer.start("bob@localhost/room", bob_pw)
        from ftpeer import FtPeer
        # A fourth one that takes every file offered to it.
        self.files = FtPeer("bob@localhost/files", bob_pw)
        self.files.command(cmd="incoming", mode="accept")
        say("Prosody up (users alice and bob, rooms on %s); the peer %s is online"
            % (self.server["muc"], self.bob["jid"]))
        self.stop_flag = threading.Event()
        self.peer_thread = threading.Thread(target=watch_peer, args=(self.bob, self.stop_flag),
                                            daemon=True)
        self.peer_thread.start()
        self.jid, self.host, self.ssl = "alice@localhost", "", False

    def password(self):
        return self.alice_pw

    def close(self):
        from testbed import stop

        time.sleep(0.3)
        self.stop_flag.set()
        self.files.close()
        for pid in (self.muc["pid"], self.echo["pid"], self.bob["pid"], self.server["pid"],
                    self.dns["pid"]):
            stop(pid)


class Outside:
    def __init__(self, a):
        self.jid, self.host, self.ssl = a.jid, a.host, a.ssl
        if a.password_file:
            with open(a.password_file, encoding="utf-8") as f:
                self.pw = f.readline().rstrip("\r\n")
        else:
            self.pw = getpass.getpass("password for %s: " % a.jid)

    def password(self):
        return self.pw

    def close(self):
        pass


def chat(b, echo):
    """A chat with bob's echoing resource: opened on his roster entry, one
    message out and his answer back."""
    entry = next((a for a in b.notifies("notify_rosterEntryAdded")
                  if backend_props(a["entry_props"]).get("address") == "bob@localhost"), None)
    if not entry:
        say("failed: no roster entry for bob")
        return False
    since = b.request("chatStart", ("contact_id", entry["contact_id"]),
                      ("entry_id", entry["entry_id"]))
    ret = b.wait(lambda e: e.get("kind") == "reply" and e.get("method") == "chatStart_ret",
                 since=since)
    chat_id = backend_props(dict((p[0], p[1]) for p in ret["args"])["ret"])["chat_id"]
    since = b.request("chatMessageSend", ("chat_id", chat_id), ("plain", "Hello bob"),
                      ("xhtml", ""), ("urls", []))
    b.wait_notify("notify_chatMessageReceived", 30, since, chat_id=chat_id)
    with open(echo["messages"], encoding="utf-8") as f:
        for line in f:
            say("peer bob/echo received: %s" % value(line.rstrip("\n")))
    return True


FT_NS = "http://jabber.org/protocol/si/profile/file-transfer"


def send_file(b, files):
    """A file of 1 MiB offered to bob's file resource, its bytes checked on
    his side."""
    entry = next(a for a in b.notifies("notify_rosterEntryAdded")
                 if backend_props(a["entry_props"]).get("address") == "bob@localhost")
    b.wait(lambda e: e.get("kind") == "notify"
           and e["method"] == "notify_rosterEntryResourceCapabilitiesChanged"
           and FT_NS in (dict(e["args"]).get("features") or []), timeout=30,
           what="bob's file resource")
    path = os.path.join(tempfile.mkdtemp(prefix="tovi-mainjob-"), "photos.zip")
    data = os.urandom(1 << 20)
    with open(path, "wb") as f:
        f.write(data)
    peer_since = files.mark()
    since = b.request("fileStart", ("entry_id", entry["entry_id"]), ("filesrc", path),
                      ("desc", "holiday photos"))
    ret = b.wait(lambda e: e.get("kind") == "reply" and e.get("method") == "fileStart_ret",
                 since=since)
    file_id = dict((p[0], p[1]) for p in ret["args"])["ret"]
    if file_id < 0:
        say("failed: fileStart refused")
        return False
    b.wait_notify("notify_fileFinished", 60, since, file_id=file_id)
    got = files.wait(lambda o: "received" in o, since=peer_since, timeout=60)["received"]
    same = got["sha256"] == hashlib.sha256(data).hexdigest()
    say("peer bob/files received %d bytes, SHA-256 %s" % (got["bytes"],
                                                          "matches" if same else "DIFFERS"))
    return same and got["bytes"] == len(data)


ROOM = "lounge@conference.localhost"


def room(b, muc):
    """alice creates a room (the back end submits the default configuration,
    which unlocks it), bob's room resource joins and says something, alice
    answers and leaves."""
    from testbed import mucpeer

    since = b.request("groupChatJoin", ("accountUUID", UUID), ("room_name", ROOM),
                      ("nickname", "alice"), ("password", ""), ("request_history", False))
    ret = b.wait(lambda e: e.get("kind") == "reply" and e.get("method") == "groupChatJoin_ret",
                 since=since)
    gc = dict((p[0], p[1]) for p in ret["args"])["ret"]
    if gc < 0:
        say("failed: groupChatJoin refused")
        return False
    b.wait_notify("notify_groupChatConfigurationModificationResult", 30, since,
                  group_chat_id=gc)
    since = b.mark()
    mark = mucpeer.mark(muc)
    mucpeer.do(muc, "join", room=ROOM, nick="bob")
    b.wait_notify("notify_groupChatContactJoined", 30, since, group_chat_id=gc, nickname="bob")
    mucpeer.do(muc, "say", room=ROOM, body="Hi alice, nice room")
    b.wait_notify("notify_groupChatMessageReceived", 30, since, group_chat_id=gc)
    b.request("groupChatSendMessage", ("group_chat_id", gc), ("msg", "Welcome, bob"))
    got = mucpeer.wait(muc, lambda e: e["kind"] == "message" and e["body"] == "Welcome, bob",
                       15, mark)
    say("peer bob/room received from %s: %s" % (got["from"], value(got["body"])))
    since = b.request("groupChatEnd", ("group_chat_id", gc))
    mucpeer.wait(muc, lambda e: e["kind"] == "presence" and e["from"] == ROOM + "/alice"
                 and e["type"] == "unavailable", 15, mark)
    say("peer bob/room saw alice leave %s" % ROOM)
    return True


def backend_props(v):
    """A map as the stand-in writes it: an object, or {"map": [[k, v], ...]}."""
    if isinstance(v, dict) and list(v) == ["map"]:
        return {k: x for k, x in v["map"]}
    return v


def scripted(b, echo=None, muc=None, files=None):
    """Login, a status change (with a chat between, when a peer echoes),
    logout; False on the first thing that goes wrong."""
    try:
        since = b.set_status(UUID, "Online", "Hello from Tovi")
        b.wait_notify("notify_accountConnectedToServer", 30, since, accountUUID=UUID)
        up = b.wait_notify("notify_statusUpdated", 30, since, accountUUID=UUID)
        if up["show"] == "Offline":
            b.settle(0.3)
            return False
        time.sleep(1.0)
        if echo and not chat(b, echo):
            return False
        if files and not send_file(b, files):
            return False
        if muc and not room(b, muc):
            return False
        since = b.set_status(UUID, "Away", "Back soon")
        b.wait_notify("notify_statusUpdated", 30, since, accountUUID=UUID, show="Away")
        time.sleep(1.0)
        since = b.set_status(UUID, "Offline")
        b.wait_notify("notify_statusUpdated", 30, since, accountUUID=UUID, show="Offline")
        b.settle(0.5)
        return True
    except backend.BackendError as e:
        say("failed: %s" % str(e).splitlines()[0])
        return False


HELP = """Requests for the account "main" (or any JSON request line of the README):
  login [SHOW [TEXT]]    setStatus SHOW (default Online): logs in
  status SHOW [TEXT]     setStatus: Online, Away, ExtendedAway, DoNotDisturb, Invisible
  logout                 setStatus Offline
  xml TEXT               accountSendXml: raw XML to the server
  remove                 removeAccount
  help, quit (or Ctrl-D)"""


def interactive(b):
    print(HELP, flush=True)
    while True:
        try:
            line = input()
        except EOFError:
            break
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("{"):
            b.raw_line(line)
            continue
        try:
            words = shlex.split(line)
        except ValueError as e:
            print("? %s" % e, flush=True)
            continue
        cmd, rest = words[0], words[1:]
        if cmd in ("quit", "exit"):
            break
        try:
            command(b, cmd, rest, line)
        except backend.BackendError as e:
            print("? %s" % str(e).splitlines()[0], flush=True)


def command(b, cmd, rest, line):
    if cmd == "help":
        print(HELP, flush=True)
    elif cmd == "login":
        b.set_status(UUID, rest[0] if rest else "Online", " ".join(rest[1:]))
    elif cmd == "status" and rest:
        b.set_status(UUID, rest[0], " ".join(rest[1:]))
    elif cmd == "logout":
        b.set_status(UUID, "Offline")
    elif cmd == "xml" and rest:
        b.send_xml(UUID, line.split(None, 1)[1])
    elif cmd == "remove":
        b.remove_account(UUID)
    else:
        print("? unknown request; type help", flush=True)


def main(argv):
    p = argparse.ArgumentParser(prog="run.sh")
    p.add_argument("-i", "--interactive", action="store_true")
    p.add_argument("--xml", action="store_true", help="show the XML traffic too")
    p.add_argument("--jid", help="an outside account instead of the local Prosody")
    p.add_argument("--host", default="", help="its server host (empty: SRV, then the domain)")
    p.add_argument("--ssl", action="store_true", help="TLS from the first byte on port 5223")
    p.add_argument("--password-file", help="first line: the password (else asked)")
    p.add_argument("--resource", default="tovi")
    a = p.parse_args(argv)

    setup = Outside(a) if a.jid else Local()
    on_event, hidden = transcript(a.xml)
    ok = True
    b = None
    try:
        b = backend.Backend(on_event=on_event)
        say("back end started (%s)" % b.binary)
        try:
            b.set_client_info("Tovi", "0.1", "Linux")
            b.set_account(UUID, setup.jid, setup.host, setup.password(), a.resource, a.ssl)
            say("account %s: %s%s" % (value(UUID), setup.jid,
                                      " via %s%s" % (setup.host,
                                                     " (TLS on 5223)" if a.ssl else "")
                                      if setup.host else " (server found by SRV or probing)"))
            if a.interactive:
                interactive(b)
            else:
                ok = scripted(b, getattr(setup, "echo", None), getattr(setup, "muc", None),
                              getattr(setup, "files", None))
        except backend.BackendError as e:
            say("failed: %s" % str(e).splitlines()[0])
            ok = False
        code = b.quit(30)
        say("back end ended, exit code %d" % code)
        ok = ok and code == 0
    finally:
        if b and b.proc.poll() is None:
            b.kill()
        setup.close()
    if hidden[0]:
        print("(%d XML trace notifications not shown; --xml shows them)" % hidden[0])
    if b:
        text = b.stdout.decode("utf-8", errors="replace")
        log = os.path.join(tempfile.mkdtemp(prefix="tovi-mainjob-"), "stdout.txt")
        with open(log, "w", encoding="utf-8") as f:
            f.write(text)
        print("== the account's lines of the back end's standard output (all %d lines: %s)"
              % (text.count("\n"), log))
        for line in text.splitlines():
            if line.startswith(("Logging ", "TOVI Dovovuver", "Can't enable")):
                print("   " + line)
    if b and b.leaks(backend.secrets(setup.jid.split("@")[0],
                                     setup.jid.split("@")[-1].split("/")[0],
                                     setup.password())):
        print("== the password showed in the output!")
        ok = False
    print("== main job %s" % ("done" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The main job's driver (scripts/run.sh starts it; see there for the options).

Local mode (inside tests/testbed/netns-run.sh): a throwaway Prosody with two
users, alice (the account the back end logs in) and bob (a slixmpp peer
subscribed to alice that reports every presence it receives), dnsmasq as the
resolver, and the back end under the stand-in. Without -i it drives a login,
a chat message to bob's echoing resource and its answer, a file sent to bob's
file resource through the server's bytestream proxy, a room alice creates
that bob's room resource joins (a message each way), a status change and a
logout. The transcript has one line per request as it goes ("->") and per
notification or reply ("<-"), the peer's side, and the back end's log (kept in
the build folder). With -i a person types requests. With --jid it talks to an
outside server instead.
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
# Arguments whose values never reach the transcript.
SECRET_ARGS = {"pass", "password"}


class Prompt:
    """The interactive prompt: a line printed while it waits is written above
    it, and the prompt and what was typed so far are shown again."""

    text = "tovi> "
    waiting = False

    @classmethod
    def redraw(cls):
        if not cls.waiting:
            return ""
        try:
            import readline
            typed = readline.get_line_buffer()
        except ImportError:
            typed = ""
        return cls.text + typed


def say(text):
    line = "%7.3f  %s" % (time.monotonic() - T0, text)
    with _out:
        if Prompt.waiting and sys.stdout.isatty():
            sys.stdout.write("\r\x1b[K" + line + "\n" + Prompt.redraw())
            sys.stdout.flush()
        else:
            print(line, flush=True)


def value(v):
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def shown_args(pairs):
    out = []
    for p in pairs:
        if isinstance(p, list) and len(p) == 2 and isinstance(p[0], str):
            out.append("%s=%s" % (p[0], "(hidden)" if p[0] in SECRET_ARGS else value(p[1])))
        else:
            out.append("(not a [name, value] pair)")
    return " ".join(out)


def on_request(obj):
    """One line per request, as it goes to the back end."""
    if obj is None:
        say("-> (a line that is no request object)")
    elif "raw" in obj:
        say("-> %s (raw bytes)" % obj.get("call"))
    else:
        args = obj.get("args") or []
        shown = shown_args(args) if isinstance(args, list) else "(args is not a list)"
        say("-> %s%s" % (obj.get("call"), "  " + shown if shown else ""))


class LoginWait:
    """Says when a login's 5 s pause begins and ends: once the session is up
    the back end waits that long for the provider's agents before it starts
    the client and asks for the roster. Read from the XML it sends: the
    server items query begins the pause, the roster query ends it."""

    def __init__(self):
        self.state = None

    def see(self, method, args):
        if method == "notify_accountConnectedToServer":
            self.state = "connected"
        elif method == "notify_statusUpdated" and args.get("show") == "Offline":
            self.state = None
        elif method == "notify_accountXmlIO" and not args.get("inbound"):
            xml = args.get("xml", "")
            if self.state == "connected" and "disco#items" in xml:
                self.state = "waiting"
                say("(login: the session is up; the back end now waits 5 s for the provider's "
                    "agents, as its login order asks, before it asks for the roster)")
            elif self.state == "waiting" and "jabber:iq:roster" in xml:
                self.state = None
                say("(login: the 5 s wait is over; the back end asks for the roster)")


def transcript(show_xml):
    hidden = [0]
    wait = LoginWait()

    def on_event(e):
        kind = e.get("kind")
        if kind in ("notify", "reply"):
            args = backend.args_of(e)
            wait.see(e["method"], args)
            if e["method"] == "notify_accountXmlIO":
                if not show_xml:
                    hidden[0] += 1
                    return
                xml = args.get("xml", "")
                args = dict(args, xml=xml if len(xml) <= 150 else xml[:147] + "...")
            say("<- %s  %s" % (e["method"], " ".join("%s=%s" % (k, value(v))
                                                      for k, v in args.items())))
        elif kind == "sent":
            if not e.get("accepted", True):
                say("   (refused: %s)" % e.get("reason", "no reason given"))
        elif kind == "error":
            say("   (stand-in: %s)" % e.get("what"))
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


SHOWS = ["Online", "Away", "ExtendedAway", "DoNotDisturb", "Invisible"]

# (usage, what it does): help prints these, the README lists the same.
COMMANDS = [
    ("login [SHOW [TEXT]]", "setStatus SHOW (default Online) with TEXT: logs in"),
    ("status SHOW [TEXT]", "setStatus: SHOW is one of " + ", ".join(SHOWS)),
    ("logout", "setStatus Offline"),
    ("xml TEXT", "accountSendXml: TEXT (raw XML) to the server"),
    ("remove", "removeAccount: ends the session and forgets the account"),
    ("help", "this list"),
    ("quit", "systemQuit and the end of the run (Ctrl-D does the same)"),
]
HELP = ("Commands for the account %s; a line starting with { is a JSON request line "
        "(README, \"The stand-in's line format\"):\n" % json.dumps(UUID)
        + "\n".join("  %-22s %s" % c for c in COMMANDS))


class Usage(Exception):
    """A command typed with missing or wrong arguments."""


def show_word(cmd, word):
    for show in SHOWS:
        if word.lower() == show.lower():
            return show
    if word.lower() == "offline":
        raise Usage("%s: to go offline type logout" % cmd)
    raise Usage("%s: %s is no SHOW; one of %s" % (cmd, json.dumps(word), ", ".join(SHOWS)))


def parse(line):
    """What a typed line asks for: ("json", line), ("help",), ("quit",) or
    ("request", call, [(name, value), ...]); raises Usage with what is
    wrong. None for a line to skip."""
    line = line.strip()
    if not line or line.startswith("#"):
        return None
    if line.startswith("{"):
        return ("json", line)
    try:
        words = shlex.split(line)
    except ValueError as e:
        raise Usage("cannot read the line: %s" % e)
    cmd, rest = words[0], words[1:]
    usage = dict((u.split()[0], u) for u, _ in COMMANDS)

    def no_arguments():
        if rest:
            raise Usage("%s takes no arguments (usage: %s)" % (cmd, usage[cmd]))

    def set_status(show, text):
        return ("request", "setStatus", [("accountUUID", UUID), ("show", show), ("status", text),
                                         ("saveToServer", False),
                                         ("alsoSaveStatusMessage", False)])

    if cmd in ("quit", "exit"):
        no_arguments()
        return ("quit",)
    if cmd == "help":
        return ("help",)
    if cmd == "login":
        return set_status(show_word(cmd, rest[0]) if rest else "Online", " ".join(rest[1:]))
    if cmd == "status":
        if not rest:
            raise Usage("status needs SHOW (usage: %s; SHOW is one of %s)"
                        % (usage[cmd], ", ".join(SHOWS)))
        return set_status(show_word(cmd, rest[0]), " ".join(rest[1:]))
    if cmd == "logout":
        no_arguments()
        return set_status("Offline", "")
    if cmd == "xml":
        text = line.split(None, 1)[1].strip() if len(line.split(None, 1)) > 1 else ""
        if not text:
            raise Usage("xml needs TEXT, the XML to send (usage: %s, e.g. xml <presence/>)"
                        % usage[cmd])
        return ("request", "accountSendXml", [("accountUUID", UUID), ("xml", text)])
    if cmd == "remove":
        no_arguments()
        return ("request", "removeAccount", [("uuid", UUID)])
    raise Usage("unknown command %s; type help for the list" % json.dumps(cmd))


def interactive(b):
    interactive_tty = sys.stdin.isatty()
    try:
        import readline  # line editing and history for input()

        # Called once the prompt is on the screen: from then on a line
        # printed meanwhile must show the prompt again below it.
        readline.set_pre_input_hook(lambda: setattr(Prompt, "waiting", interactive_tty))
    except ImportError:
        pass
    print(HELP, flush=True)
    while True:
        try:
            line = input(Prompt.text if interactive_tty else "")
        except EOFError:
            break
        except KeyboardInterrupt:
            print()
            break
        finally:
            Prompt.waiting = False
        try:
            what = parse(line)
        except Usage as e:
            print("? %s" % e, flush=True)
            continue
        if what is None:
            continue
        if what[0] == "quit":
            break
        if what[0] == "help":
            print(HELP, flush=True)
        elif what[0] == "json":
            b.raw_line(what[1])
        else:
            try:
                b.request(what[1], *what[2])
            except backend.BackendError as e:
                # A refusal has been shown with its reason already.
                if "refused" not in str(e):
                    print("? %s" % str(e).splitlines()[0], flush=True)


def log_path():
    """The back end's full output, kept outside the namespace's temporary
    folder (which goes with the run): in the build folder unless
    TOVI_MAINJOB_LOG names a file."""
    if os.environ.get("TOVI_MAINJOB_LOG"):
        return os.environ["TOVI_MAINJOB_LOG"]
    bin_dir = os.path.dirname(backend.default_binary())
    return os.path.join(os.path.dirname(bin_dir), "mainjob-backend.log")


def keep_log(b):
    """Writes the back end's standard output (and its standard error, when
    there is any) to log_path(); returns (path, stdout text)."""
    text = b.stdout.decode("utf-8", errors="replace")
    err = b.stderr.decode("utf-8", errors="replace")
    path = log_path()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
        if err:
            f.write("== standard error\n" + err)
    return path, text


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
        b = backend.Backend(on_event=on_event, on_request=on_request)
        say("back end started (%s)" % b.binary)
        try:
            b.set_client_info("Tovi", "0.1", "Linux")
            b.set_account(UUID, setup.jid, setup.host, setup.password(), a.resource, a.ssl)
            say("account %s: %s%s" % (value(UUID), setup.jid,
                                      " via %s%s" % (setup.host,
                                                     " (TLS on 5223)" if a.ssl else "")
                                      if setup.host else " (server found by SRV or probing)"))
            if setup.host and not a.ssl:
                say("WARNING: --host without --ssl means no TLS at all: the back end connects "
                    "to %s port 5222 and never starts TLS (as designed; --ssl gives TLS from "
                    "the first byte on port 5223)" % setup.host)
                say("WARNING: so messages, roster and presence cross the network unencrypted "
                    "and the server's certificate is not checked; PLAIN is never sent without "
                    "TLS, so a server that offers only PLAIN refuses the login")
            if a.interactive:
                interactive(b)
            else:
                ok = scripted(b, getattr(setup, "echo", None), getattr(setup, "muc", None),
                              getattr(setup, "files", None))
        except backend.BackendError as e:
            say("failed: %s" % str(e).splitlines()[0])
            ok = False
        except KeyboardInterrupt:
            say("interrupted")
            ok = False
        code = b.quit(30)
        say("back end ended, exit code %d" % code)
        ok = ok and code == 0
    finally:
        if b and b.proc.poll() is None:
            b.kill()
        setup.close()
        if b:
            ok = report(b, setup, hidden[0]) and ok
    print("== main job %s" % ("done" if ok else "FAILED"))
    return 0 if ok else 1


def report(b, setup, hidden):
    """The end of the transcript: the back end's log kept (or why not) and
    the account's lines of it; False when the password showed anywhere."""
    if hidden:
        print("(%d XML trace notifications not shown; --xml shows them)" % hidden)
    node, _, domain = setup.jid.partition("@")
    if b.leaks(backend.secrets(node, domain.split("/")[0], setup.password())):
        print("== the password showed in the back end's output! Its log was not kept.")
        return False
    try:
        path, text = keep_log(b)
    except OSError as e:
        text = b.stdout.decode("utf-8", errors="replace")
        path = "not kept: %s" % e
    shown = os.path.relpath(path) if os.path.isabs(path) and not os.path.relpath(
        path).startswith("..") else path
    print("== the back end's standard output, all %d lines: %s (replaced by the next run); "
          "the account's lines:" % (text.count("\n"), shown))
    for line in text.splitlines():
        if line.startswith(("Logging ", "TOVI Dovovuver", "Can't enable")):
            print("   " + line)
    return True


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

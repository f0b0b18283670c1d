"""The back end under the stand-in interface library, end to end.

Starts build/bin/tovi-backend as a process for each case, feeds it request
lines and reads the stand-in's events: the thread hand-over, the start-up
check, the quit paths and refused calls. Every run also asserts that the
stand-in's strict codec found nothing wrong in what the back end sent.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

BIN = os.path.join(os.environ.get("TOVI_BIN_DIR", "build/bin"), "tovi-backend")
SOURCE = os.environ.get("TOVI_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TIMEOUT = 30


class Run:
    def __init__(self, code, stdout, stderr, events):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.events = events

    def kind(self, kind):
        return [e for e in self.events if e["kind"] == kind]

    def life(self):
        return [(e["fn"], e["thread"]) for e in self.kind("life")]

    def thread_of(self, fn):
        threads = {t for f, t in self.life() if f == fn}
        assert len(threads) == 1, (fn, self.life())
        return threads.pop()


def line(request):
    return request if isinstance(request, str) else json.dumps(request)


def run(requests=(), args=(), needs_main=False, stay=False, argv0=None):
    """Runs the back end once; requests are dicts or raw lines."""
    env = dict(os.environ)
    env["TOVI_UI_NEEDS_MAIN_THREAD"] = "1" if needs_main else "0"
    with tempfile.TemporaryDirectory(prefix="tovi-e2e-") as d:
        out = os.path.join(d, "events")
        text = "".join(line(r) + "\n" for r in requests)
        cmd = [BIN, *args, "--ui-out=" + out]
        if stay:
            # Requests from a file and --ui-stay: the end of input ends nothing.
            with open(os.path.join(d, "requests"), "w", encoding="utf-8") as f:
                f.write(text)
            cmd += ["--ui-in=" + f.name, "--ui-stay"]
            text = ""
        if argv0:
            cmd[0] = argv0
        proc = subprocess.Popen(cmd, executable=BIN, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        try:
            stdout, stderr = proc.communicate(text.encode(), timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise AssertionError("back end did not end within %d s" % TIMEOUT)
        with open(out, encoding="utf-8") as f:
            events = [json.loads(l) for l in f if l.strip()]
    return Run(proc.returncode, stdout.decode(errors="replace"), stderr.decode(errors="replace"),
               events)


# --- the slot table of KpxApi, read from its header -------------------------

EMPTY = {"int": 0, "qlonglong": 0, "QString": "", "bool": False, "QVariantMap": {},
         "QVariantList": [], "QByteArray": {"bytes": ""}}


def kpxapi_slots():
    """[(name, result type, [(param type, param name)])] in declaration order."""
    with open(os.path.join(SOURCE, "src", "accounts", "kpxapi.h"), encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)
    body = text[text.index("class KpxApi"):]
    body = body[:body.index("\n};")]
    slots = []
    section = None
    for part in re.split(r"\b((?:public|protected|private)(?:\s+(?:Q_)?SLOTS|\s+slots)?|signals|Q_SIGNALS)\s*:", body):
        if re.fullmatch(r"(?:public|protected|private)\s+(?:Q_)?(?:SLOTS|slots)", part or ""):
            section = "slots"
            continue
        if re.fullmatch(r"public|protected|private|signals|Q_SIGNALS", part or ""):
            section = None
            continue
        if section != "slots":
            continue
        for m in re.finditer(r"([\w:<>]+(?:\s*[*&])?)\s+(\w+)\s*\(([^)]*)\)\s*;", part):
            params = []
            for p in filter(None, (s.strip() for s in m.group(3).split(","))):
                pm = re.fullmatch(r"(?:const\s+)?([\w:<>]+)\s*([*&]?)\s*(\w*)", p)
                assert pm, "unreadable parameter %r" % p
                params.append((pm.group(1) + ("*" if pm.group(2) == "*" else ""), pm.group(3)))
            slots.append((m.group(2), m.group(1).strip(), params))
    return slots


def expected_questions():
    questions = []
    for name, result, params in kpxapi_slots():
        if name.startswith("notify_"):
            questions.append([name, [[pname, EMPTY[ptype]] for ptype, pname in params]])
        else:
            questions.append([name + "_ret", [] if result == "void" else [["ret", EMPTY[result]]]])
    return questions


def request_slots():
    """The request slots: from systemQuit up to the first notification."""
    slots = kpxapi_slots()
    first = [s[0] for s in slots].index("systemQuit")
    end = next(i for i, s in enumerate(slots) if s[0].startswith("notify_"))
    return slots[first:end]


# Values of a type other than the one named.
WRONG = {"int": "x", "qlonglong": "x", "QString": 1, "bool": 1, "QVariantMap": 1,
         "QVariantList": 1, "QByteArray": 1}

CONFIGS = [  # (args, library needs the main thread, where the interface loop runs)
    ([], False, "other"),
    ([], True, "main"),
    (["--appmain-alt"], False, "main"),
    (["--appmain-alt", "--appmain-main"], False, "main"),
    (["--appmain-main"], True, "other"),
    (["--appmain-main", "--appmain-alt"], False, "other"),
    (["--appmain-main", "--appmain-alt"], True, "other"),
    (["-x", "--appmain-alt=no", "--ui-unknown"], False, "other"),
]


class BackendUnderStandin(unittest.TestCase):
    def assertClean(self, r):
        """Exit 0 and nothing that the stand-in's codec had to flag."""
        self.assertEqual(r.code, 0, r.stdout + r.stderr[-4000:])
        self.assertEqual(r.kind("error"), [])

    def test_thread_handover(self):
        for args, needs_main, ui_thread in CONFIGS:
            with self.subTest(args=args, needs_main=needs_main):
                r = run([], args, needs_main)
                self.assertClean(r)
                backend_thread = "other" if ui_thread == "main" else "main"
                asked = ("mac_platform_needs_main_thread", "main") in r.life()
                # Asked unless "--appmain-alt" came before any "--appmain-main".
                alt_first = "--appmain-alt" in args and (
                    "--appmain-main" not in args
                    or args.index("--appmain-alt") < args.index("--appmain-main"))
                self.assertEqual(asked, not alt_first)
                fns = [f for f, _ in r.life() if f != "mac_platform_needs_main_thread"]
                self.assertEqual(fns, ["mac_platform_init", "mac_platform_start", "ready",
                                       "tarnwell_platform_init", "mac_platform_stop",
                                       "mac_platform_deinit"])
                for fn in ("mac_platform_init", "mac_platform_start", "mac_platform_deinit"):
                    self.assertEqual(r.thread_of(fn), ui_thread, fn)
                for fn in ("tarnwell_platform_init", "mac_platform_stop"):
                    self.assertEqual(r.thread_of(fn), backend_thread, fn)
                self.assertEqual([(e["method"], e["accepted"]) for e in r.kind("sent")],
                                 [("systemQuit", True)])

    def test_program_name_is_no_option(self):
        r = run([], argv0="--appmain-alt")
        self.assertClean(r)
        self.assertEqual(r.thread_of("mac_platform_start"), "other")

    def test_startup_check(self):
        r = run([], ["--ui-log-checks"])
        self.assertClean(r)
        checks = r.kind("check")
        self.assertEqual([[c["method"], c["args"]] for c in checks], expected_questions())
        self.assertIn(["systemQuit_ret", []], [[c["method"], c["args"]] for c in checks])
        self.assertTrue(all(c["answer"] for c in checks))
        self.assertEqual({c["thread"] for c in checks}, {"main"})
        # The questions come after the callbacks were handed over.
        order = [e.get("fn", e["kind"]) for e in r.events]
        self.assertLess(order.index("tarnwell_platform_init"), order.index("check"))

    def test_refusal_quits(self):
        for args, needs_main, _ in CONFIGS[:3]:
            with self.subTest(args=args, needs_main=needs_main):
                # Only the refusal can end this run.
                r = run([], [*args, "--ui-refuse=systemQuit_ret", "--ui-log-checks"],
                        needs_main, stay=True)
                self.assertClean(r)
                refused = [c for c in r.kind("check") if not c["answer"]]
                self.assertEqual([c["method"] for c in refused], ["systemQuit_ret"])
                self.assertEqual(r.kind("sent"), [])
                self.assertIn(("mac_platform_deinit", r.thread_of("mac_platform_start")), r.life())

    def test_quit_paths(self):
        for args, needs_main, _ in CONFIGS[:3]:
            with self.subTest(path="systemQuit", args=args, needs_main=needs_main):
                r = run([{"call": "systemQuit"}], args, needs_main,
                        stay=True)
                self.assertClean(r)
                self.assertEqual([(e["method"], e["accepted"], e.get("line")) for e in r.kind("sent")],
                                 [("systemQuit", True, 1)])
            with self.subTest(path="end of input", args=args, needs_main=needs_main):
                r = run([], args, needs_main)
                self.assertClean(r)
                self.assertEqual([(e["method"], e.get("line")) for e in r.kind("sent")],
                                 [("systemQuit", None)])

    def test_refused_calls(self):
        requests = [
            {"call": "noSuchRequest", "args": [["name", "Work"], ["pos", -1]]},
            {"call": "call_quit"},
            {"call": "systemquit"},
            {"call": "systemQuit_ret"},
            {"call": "noSuchRequest", "raw": ""},
            {"call": "noSuchRequest", "raw": "ff"},
            {"call": "noSuchRequest", "raw": "7fffffff73657175656e63650000"},
            {"call": "noSuchRequest", "raw": "0000001273657175656e636500007fffffff00000000"},
            {"call": "noSuchRequest", "raw": "0000000773657175656e6365"},
        ]
        # Names and types of the slot table as it stands: notification and handler
        # slots are not callable, wrong types and too few arguments are refused.
        slots = kpxapi_slots()
        requests += [{"call": s[0]} for s in slots
                     if s[0].startswith("notify_") or s not in request_slots()][:5]
        for name, _, params in request_slots():
            if params:
                requests.append({"call": name, "args": [[n, WRONG[t]] for t, n in params]})
                requests.append({"call": name, "args": [[n, EMPTY[t]] for t, n in params[:-1]]})
                requests.append({"call": name, "raw": "0000000e73657175656e63650000ffffffff"})
        r = run(requests)
        self.assertClean(r)
        sent = r.kind("sent")
        self.assertEqual([(e["method"], e["accepted"]) for e in sent[:-1]],
                         [(q["call"], False) for q in requests])
        self.assertEqual((sent[-1]["method"], sent[-1]["accepted"]), ("systemQuit", True))
        self.assertEqual(r.kind("reply") + r.kind("notify"), [])
        # Every refusal says why; for a request it ends with the slot's
        # signature as the header declares it (the stand-in's table is kept
        # by hand, this keeps it honest).
        self.assertNotIn("reason", sent[-1])
        signatures = {}
        for name, result, params in request_slots():
            signatures.setdefault(name, "%s(%s)%s" % (
                name, ", ".join("%s %s" % p for p in params),
                "" if result == "void" else " -> " + result))
        self.assertEqual(sent[0]["reason"], 'no request "noSuchRequest"')
        for q, e in zip(requests, sent):
            with self.subTest(request=q):
                if q["call"] in signatures:
                    self.assertTrue(e["reason"].endswith("the slot is " + signatures[q["call"]]),
                                    e["reason"])
                else:
                    self.assertRegex(e["reason"], r"^(no request|\".*\" is a (notification|reply))")

    def test_failed_invocations(self):
        # The check accepts extra arguments; the invocation then finds no slot.
        for count in (1, 10, 11, 40):
            with self.subTest(arguments=count):
                args = [["a%d" % i, i] for i in range(count)]
                r = run([{"call": "systemQuit", "args": args}])
                self.assertClean(r)
                self.assertEqual([(e["method"], e["accepted"]) for e in r.kind("sent")],
                                 [("systemQuit", True), ("systemQuit", True)])
                self.assertEqual(r.stdout.count("app: error invoking method: [systemQuit]\n"), 1,
                                 r.stdout)
                self.assertEqual(r.kind("reply"), [])

    def test_sender_threads(self):
        # Calls from four threads at once reach the queue; none is lost.
        requests = [{"call": "systemQuit", "args": [["n", i]], "thread": "t%d" % (i % 4)}
                    for i in range(400)]
        for args, needs_main, _ in CONFIGS[:3]:
            with self.subTest(args=args, needs_main=needs_main):
                r = run(requests, args, needs_main)
                self.assertClean(r)
                sent = r.kind("sent")
                self.assertEqual(len(sent), 401)
                self.assertTrue(all(e["accepted"] for e in sent))
                self.assertEqual({e.get("sender") for e in sent[:-1]}, {"t0", "t1", "t2", "t3"})
                self.assertEqual(r.stdout.count("app: error invoking method: [systemQuit]\n"), 400)
                for t in range(4):
                    lines = [e["line"] for e in sent if e.get("sender") == "t%d" % t]
                    self.assertEqual(lines, sorted(lines))

    def test_burst_keeps_every_line_in_order(self):
        # A burst of events goes out in gathered writes: none is lost or moved,
        # and what is still gathered when the process ends is written.
        n = 3000
        r = run([{"call": "systemQuit", "args": [["n", i]]} for i in range(n)])
        self.assertClean(r)
        sent = r.kind("sent")
        self.assertEqual([e.get("line") for e in sent], list(range(1, n + 1)) + [None])
        self.assertEqual(r.life()[-1][0], "mac_platform_deinit")

    def test_quit_while_sending(self):
        # systemQuit first, while four threads keep queueing calls: the back end
        # ends with calls still queued and callbacks arriving during its teardown.
        requests = [{"call": "systemQuit"}]
        requests += [{"call": "systemQuit", "args": [["n", i]], "thread": "t%d" % (i % 4)}
                     for i in range(1200)]
        for args, needs_main, _ in CONFIGS[:3]:
            with self.subTest(args=args, needs_main=needs_main):
                r = run(requests, args, needs_main, stay=True)
                self.assertClean(r)
                sent = r.kind("sent")
                self.assertEqual((sent[0]["method"], sent[0]["accepted"], sent[0]["line"]),
                                 ("systemQuit", True, 1))
                self.assertEqual(r.kind("reply"), [])

    def test_event_channels(self):
        # The same events on a descriptor of the caller's and on standard error.
        rd, wr = os.pipe()
        proc = subprocess.run([BIN, "--ui-out=fd:%d" % wr], input=b"", pass_fds=(wr,),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        os.close(wr)
        with os.fdopen(rd, "rb") as f:
            via_fd = [json.loads(l) for l in f.read().splitlines()]
        proc2 = subprocess.run([BIN], input=b"", stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=TIMEOUT)
        via_stderr = [json.loads(l) for l in proc2.stderr.splitlines() if l.startswith(b"{")]
        self.assertEqual((proc.returncode, proc2.returncode), (0, 0))
        self.assertEqual([e["kind"] for e in via_fd].count("life"), 7)
        # "sent" may come after the back end's stop: the order across threads is free.
        key = lambda e: json.dumps(e, sort_keys=True)
        self.assertEqual(sorted(via_fd, key=key), sorted(via_stderr, key=key))

    def test_request_errors_never_echo_arguments(self):
        r = run(['{"call":"systemQuit","args":[["password","hunter2"]',
                 '{"call":"systemQuit","args":[["password",1.5e3]],"x":"hunter2"}',
                 {"call": "x", "args": [["password", {"bytes": "hunter2"}]]}])
        self.assertEqual(r.code, 0)
        self.assertEqual([e["line"] for e in r.kind("error")], [1, 2, 3])
        self.assertNotIn("hunter2", json.dumps(r.events))
        self.assertNotIn("hunter2", r.stdout)


if __name__ == "__main__":
    if not os.access(BIN, os.X_OK):
        print("no back end at %s" % BIN)
        sys.exit(77)
    unittest.main(verbosity=2)

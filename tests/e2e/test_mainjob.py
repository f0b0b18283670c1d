"""The main job's interactive commands (scripts/mainjob.py): what each typed
line asks of the back end, what a command with missing or wrong arguments
answers, that help and the README list the same commands, and that the
transcript never shows a password. No back end, no namespace."""
import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import mainjob  # noqa: E402
from mainjob import Usage, parse  # noqa: E402


def status(show, text=""):
    return ("request", "setStatus", [("accountUUID", "main"), ("show", show), ("status", text),
                                     ("saveToServer", False), ("alsoSaveStatusMessage", False)])


class Commands(unittest.TestCase):
    def test_requests(self):
        for line, want in [
            ("login", status("Online")),
            ("login Away", status("Away")),
            ("login dnd", None),
            ("  status away Out for lunch ", status("Away", "Out for lunch")),
            ("status ExtendedAway 'back at 3'", status("ExtendedAway", "back at 3")),
            ("status INVISIBLE", status("Invisible")),
            ("logout", status("Offline")),
            ("xml <presence type='unavailable'/>",
             ("request", "accountSendXml",
              [("accountUUID", "main"), ("xml", "<presence type='unavailable'/>")])),
            ("remove", ("request", "removeAccount", [("uuid", "main")])),
            ("help", ("help",)),
            ("quit", ("quit",)),
            ("exit", ("quit",)),
            ('{"call":"rosterStart"}', ("json", '{"call":"rosterStart"}')),
            ("", None),
            ("# a comment", None),
        ]:
            with self.subTest(line=line):
                if want is None and line.strip() and not line.startswith("#"):
                    self.assertRaises(Usage, parse, line)
                else:
                    self.assertEqual(parse(line), want)

    def test_usage_messages(self):
        shows = "Online, Away, ExtendedAway, DoNotDisturb, Invisible"
        for line, message in [
            ("status", "status needs SHOW (usage: status SHOW [TEXT]; SHOW is one of %s)" % shows),
            ("status Lunch", 'status: "Lunch" is no SHOW; one of %s' % shows),
            ("status Offline", "status: to go offline type logout"),
            ("login Lunch break", 'login: "Lunch" is no SHOW; one of %s' % shows),
            ("xml", "xml needs TEXT, the XML to send (usage: xml TEXT, e.g. xml <presence/>)"),
            ("xml   ", "xml needs TEXT, the XML to send (usage: xml TEXT, e.g. xml <presence/>)"),
            ("logout now", "logout takes no arguments (usage: logout)"),
            ("remove main", "remove takes no arguments (usage: remove)"),
            ("quit now", "quit takes no arguments (usage: quit)"),
            ("setStatus Away", 'unknown command "setStatus"; type help for the list'),
            ("status 'Away", "cannot read the line: No closing quotation"),
        ]:
            with self.subTest(line=line):
                with self.assertRaises(Usage) as caught:
                    parse(line)
                self.assertEqual(str(caught.exception), message)

    def test_help_and_readme_list_the_same_commands(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        section = readme[readme.index("### Interactive mode"):]
        section = section[:section.index("\n#")]
        listed = re.findall(r"^\| `([^`]+)` \|", section, re.M)
        usages = [u for u, _ in mainjob.COMMANDS]
        self.assertEqual(listed, usages)
        for usage in usages:
            self.assertIn("  " + usage + " ", mainjob.HELP)
            try:
                parse(usage.split()[0])
            except Usage as e:
                self.assertNotIn("unknown command", str(e))

    def test_transcript_hides_passwords(self):
        shown = mainjob.shown_args([["uuid", "main"], ["pass", "hunter2"],
                                    ["password", "hunter3"], ["jid", "a@b"]])
        self.assertEqual(shown, 'uuid="main" pass=(hidden) password=(hidden) jid="a@b"')


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""A live test started by hand outside tests/testbed/netns-run.sh says that it
did not run and ends with a non-zero code, so that it cannot pass for a
success; listing its functions still works. argv: a live QtTest executable
and a live Python test."""
import os
import subprocess
import sys
import unittest

LIVE_BINARY, LIVE_SCRIPT = sys.argv[1:3]


def outside(cmd):
    env = {k: v for k, v in os.environ.items() if k != "TOVI_IN_NETNS"}
    env["PYTHONPATH"] = os.path.join(os.path.dirname(os.path.abspath(__file__)))
    return subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, universal_newlines=True)


class OutsideNamespace(unittest.TestCase):
    def test_live_qtest_does_not_run(self):
        r = outside([LIVE_BINARY])
        self.assertEqual(r.returncode, 77, r.stdout + r.stderr)
        self.assertIn("NOT RUN", r.stderr)
        self.assertIn("tests/testbed/netns-run.sh " + os.path.realpath(LIVE_BINARY), r.stderr)
        self.assertIn("ctest -R", r.stderr)
        self.assertNotIn("PASS", r.stdout)
        self.assertNotIn("SKIP", r.stdout)

    def test_live_qtest_lists_its_functions(self):
        r = outside([LIVE_BINARY, "-functions"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("NOT RUN", r.stderr)
        self.assertRegex(r.stdout, r"\w+\(\)")

    def test_live_python_test_does_not_run(self):
        r = outside(["/usr/bin/python3", LIVE_SCRIPT])
        self.assertEqual(r.returncode, 77, r.stdout + r.stderr)
        self.assertIn("NOT RUN", r.stderr)
        self.assertIn("tests/testbed/netns-run.sh /usr/bin/python3 " + os.path.abspath(LIVE_SCRIPT),
                      r.stderr)
        self.assertNotIn("OK", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

"""python3 -m testbed.reaper [--watch PID] CMD [ARGS...]: run CMD and outlive all it starts.

Some servers leave their real process behind a launcher that forks, changes
session or is reparented away (ejabberdctl's erl, os_mon's port programs), so
stopping the launcher's process group by PID would leave the server running.
The reaper marks itself a child subreaper: every orphaned descendant becomes
its child. On SIGTERM it passes the signal to all of them and returns only
once every descendant has exited (KILL after a grace period), so the PID that
``testbed.stop`` waits for stands for the whole tree. With ``--watch PID`` it
also stops the tree once that process is gone: a test that crashes or is
killed on a timeout leaves no server running behind it.
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
_PKG_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Generous: a server stopped under load still gets to say goodbye to its
# clients before it is killed.
GRACE = float(os.environ.get("TESTBED_REAPER_GRACE", "15"))


def _descendants():
    me = os.getpid()
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    out, todo = [], [me]
    while todo:
        for c in kids.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def _signal_all(sig):
    for pid in _descendants():
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def reaper_env(grace=None):
    """The environment for running the reaper (its package on the path)."""
    env = dict(os.environ, PYTHONPATH=_PKG_PARENT)
    if grace is not None:
        env["TESTBED_REAPER_GRACE"] = str(grace)
    return env


def watched(cmd, owner=None):
    """cmd run under the reaper, stopped once ``owner`` (default: this process) is gone."""
    return [sys.executable, "-m", "testbed.reaper", "--watch", str(owner or os.getpid())] + cmd


def main(argv):
    watch = None
    if argv[:1] == ["--watch"]:
        watch = int(argv[1])
        argv = argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(time.monotonic()))
    child = os.fork()
    if child == 0:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.execvp(argv[0], argv)
    killed = False
    while True:
        if watch is not None and not stopping and _gone(watch):
            stopping.append(time.monotonic())
        if stopping:
            _signal_all(signal.SIGTERM if not killed else signal.SIGKILL)
            if not killed and time.monotonic() - stopping[0] > GRACE:
                killed = True
                _signal_all(signal.SIGKILL)
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            if stopping or not _descendants():
                return 0
            pid = 0
        if pid == 0:
            time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

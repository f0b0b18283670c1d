"""What the Python benchmarks read of their processes and peers' files."""
import glob
import statistics


def cpu_seconds(pid):
    """On-CPU time of every thread of pid, from the scheduler's nanosecond count."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that just ended
    return total / 1e9


def tree_cpu(pid):
    """cpu_seconds of pid and its descendants (the peers run under a reaper)."""
    total, todo = 0.0, [pid]
    while todo:
        p = todo.pop()
        total += cpu_seconds(p)
        for path in glob.glob("/proc/%d/task/*/children" % p):
            try:
                with open(path) as f:
                    todo += [int(c) for c in f.read().split()]
            except (OSError, ValueError):
                pass
    return total


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def line_count(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def last_line_is(path, text):
    with open(path, "rb") as f:
        return f.read().endswith(text.encode() + b"\n")


def medians(runs):
    """The median of each figure over runs of one shape: numbers, or tuples,
    lists and dicts of them."""
    first = runs[0]
    if isinstance(first, dict):
        return {k: medians([r[k] for r in runs]) for k in first}
    if isinstance(first, (tuple, list)):
        return type(first)(medians([r[i] for r in runs]) for i in range(len(first)))
    return statistics.median(runs)

"""python3 -m testbed MODULE [ARGS...]: start a peer and print its JSON.
python3 -m testbed stop PID: stop a peer started that way."""
import importlib
import sys

from . import TestbedError, emit, stop


def main(argv):
    if len(argv) < 1:
        print(__doc__, file=sys.stderr)
        return 2
    if argv[0] == "stop":
        for pid in argv[1:]:
            stop(int(pid))
        return 0
    try:
        module = importlib.import_module("testbed." + argv[0])
        emit(module.main(argv[1:]))
    except TestbedError as e:
        print("testbed: %s" % e, file=sys.stderr)
        return 1
    return 0


sys.exit(main(sys.argv[1:]))

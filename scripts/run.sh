#!/bin/sh
# The main job: sets everything up, builds the back end and the stand-in,
# starts a throwaway local Prosody in a private network namespace (users alice
# and bob; bob is a slixmpp peer subscribed to alice) and the back end under
# the stand-in interface library, logs alice in, exchanges a chat message with
# bob, sends him a file, creates a room bob joins (a message each way),
# changes her status and logs her out. It shows each request as it goes
# ("->"), each notification and reply ("<-") and what the peer saw, and keeps
# the back end's output in build/mainjob-backend.log. Each login pauses 5 s
# (the back end waits for the provider's agents); the transcript says so.
#
#   scripts/run.sh                    the scripted run above
#   scripts/run.sh -i                 the same set-up; type the requests at
#                                     the prompt (help lists the commands) or
#                                     JSON request lines
#   scripts/run.sh [-i] --jid USER@DOMAIN [--host HOST] [--ssl]
#                  [--password-file FILE]
#                                     an outside server and account instead, no
#                                     namespace; the password is read from FILE
#                                     (first line) or asked on the terminal.
#                                     --host without --ssl: no TLS at all
#   --xml                             show the XML traffic as well
#
# Needs root (setup-deps.sh installs packages; the namespace needs unshare).
# The line format of the stand-in is in the README.
set -e
cd "$(dirname "$0")/.."

outside=0
for arg in "$@"; do
  case "$arg" in
    --jid|--jid=*) outside=1 ;;
    --password|--password=*|--pass|--pass=*)
      echo "$0: no password on the command line; use --password-file FILE or the prompt" >&2
      exit 2 ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  esac
done

./scripts/setup-deps.sh
# Only what the main job runs: the back end and the stand-in (the rest is
# Python). scripts/test.sh builds the tests and benchmarks.
echo "building the back end and the stand-in interface library (the tests build with scripts/test.sh)"
./scripts/build.sh normal tovi-backend Vantrel
if [ ! -x build/bin/tovi-backend ]; then
  echo "$0: no build/bin/tovi-backend was built" >&2
  exit 1
fi

export TOVI_BIN_DIR="$PWD/build/bin"
if [ "$outside" = 1 ]; then
  exec /usr/bin/python3 scripts/mainjob.py "$@"
fi
exec tests/testbed/netns-run.sh /usr/bin/python3 scripts/mainjob.py "$@"

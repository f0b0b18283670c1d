#!/bin/sh
# The main job: sets everything up, builds, starts a throwaway local Prosody in
# a private network namespace (users alice and bob; bob is a slixmpp peer
# subscribed to alice) and the back end under the stand-in interface library,
# logs alice in, exchanges a chat message with bob, creates a room bob joins
# (a message each way), changes her status, logs her out, and shows one line
# per notification (name and arguments) beside what the peer saw.
#
#   scripts/run.sh                    the scripted run above
#   scripts/run.sh -i                 the same set-up; type the requests
#                                     (login, status SHOW TEXT, logout, xml ...,
#                                     or JSON request lines; help lists them)
#   scripts/run.sh [-i] --jid USER@DOMAIN [--host HOST] [--ssl]
#                  [--password-file FILE]
#                                     an outside server and account instead, no
#                                     namespace; the password is read from FILE
#                                     (first line) or asked on the terminal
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
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  esac
done

./scripts/setup-deps.sh
./scripts/build.sh normal
if [ ! -x build/bin/tovi-backend ]; then
  echo "$0: no build/bin/tovi-backend was built" >&2
  exit 1
fi

export TOVI_BIN_DIR="$PWD/build/bin"
if [ "$outside" = 1 ]; then
  exec /usr/bin/python3 scripts/mainjob.py "$@"
fi
exec tests/testbed/netns-run.sh /usr/bin/python3 scripts/mainjob.py "$@"

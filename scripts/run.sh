#!/bin/sh
# The main job: sets everything up, builds, and starts the back end under the
# stand-in interface library with the request script below, then shows what
# came back (events on the stand-in's channel, diagnostics on standard output).
#
#   scripts/run.sh         run the request script
#   scripts/run.sh -i      type requests at the terminal instead (one JSON
#                          object a line; end with Ctrl-D or {"call":"systemQuit"})
#
# The line format is in the README ("The stand-in's line format").
set -e
cd "$(dirname "$0")/.."

interactive=0
case "${1:-}" in
  -i|--interactive) interactive=1 ;;
  "") ;;
  *) echo "usage: $0 [-i]" >&2; exit 2 ;;
esac

./scripts/setup-deps.sh
./scripts/build.sh normal
backend=build/bin/tovi-backend
if [ ! -x "$backend" ]; then
  echo "$0: no $backend was built" >&2
  exit 1
fi

if [ "$interactive" = 1 ]; then
  echo "Requests, one JSON object a line; events appear below them. Ctrl-D quits." >&2
  exec "$backend" --ui-in=-
fi

# What the interface asks of the back end, in order. Extend here.
requests() {
  cat <<'REQUESTS'
# A request the back end does not offer: refused, nothing else happens.
{"call":"noSuchRequest","args":[["name","Work"],["pos",-1]]}
# The interface quits the back end.
{"call":"systemQuit"}
REQUESTS
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
requests > "$work/requests"
status=0
timeout 60 "$backend" --ui-in="$work/requests" --ui-out="$work/events" --ui-stay --ui-log-checks \
  > "$work/stdout" || status=$?

echo "== events (stand-in channel)"
cat "$work/events"
echo "== back end standard output"
cat "$work/stdout"
echo "== exit code $status"
exit $status

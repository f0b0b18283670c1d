#!/bin/sh
# Runs a command in a private network and mount namespace with only loopback up,
# so fixed ports (5222, 5223, 53) are free and no traffic can leave the machine.
# Bind mounts made inside (resolv.conf, the CA bundle) stay in the namespace.
# The run gets a temporary folder of its own (TMPDIR), removed at its end, so
# the peers' work folders go with it.
if [ "${TOVI_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
exec unshare --net --mount --propagation private --fork \
  env TOVI_IN_NETNS=1 sh -c 'ip link set lo up || exit 1
    TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/tovi-run-XXXXXX") || exit 1
    export TMPDIR
    "$@"; rc=$?
    rm -rf "$TMPDIR"
    exit $rc' netns-run "$@"

#!/bin/sh
# Runs a command in a private network and mount namespace with only loopback up,
# so fixed ports (5222, 5223, 53) are free and no traffic can leave the machine.
# Bind mounts made inside (resolv.conf, the CA bundle) stay in the namespace.
# The run gets a temporary folder of its own (TMPDIR), removed once the
# namespace is gone, so the peers' work folders go with it.
if [ "${TOVI_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/tovi-run-XXXXXX") || exit 1
# as open as /tmp: peers that drop to their own users (squid, ejabberd) work in it
chmod 1777 "$run_tmp"
unshare --net --mount --propagation private --fork \
  env TOVI_IN_NETNS=1 TMPDIR="$run_tmp" sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
rc=$?
rm -rf "$run_tmp"
exit $rc

#!/bin/sh
# Runs a command in a private network and mount namespace with only loopback up,
# so fixed ports (5222, 5223, 53) are free and no traffic can leave the machine.
# Bind mounts made inside (resolv.conf, the CA bundle) stay in the namespace,
# and so does a fresh /tmp: whatever the peers leave there goes with the run.
if [ "${TOVI_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
exec unshare --net --mount --propagation private --fork \
  env TOVI_IN_NETNS=1 sh -c 'ip link set lo up && mount -t tmpfs -o mode=1777 tovi-tmp /tmp && exec "$@"' netns-run "$@"

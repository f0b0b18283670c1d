#!/bin/sh
# Installs what the side-by-side benchmark needs beyond scripts/setup-deps.sh:
# QXmpp, measured as a peer library (CI does not install it; the benchmark
# skips that peer when it is missing). Safe to run again.
set -e
"$(dirname "$0")/setup-deps.sh"
PKGS="libqxmpp-dev"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing

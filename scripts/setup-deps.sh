#!/bin/sh
# Installs every Debian package the build, the tests and the main job need.
# Safe to run again: packages already present are skipped by apt.
set -e
PKGS="build-essential cmake pkg-config ninja-build
qtbase5-dev libqt5xml5 libqca-qt5-2-dev libqca-qt5-2-plugins
libidn-dev zlib1g-dev libminizip-dev libsasl2-modules
clang-14 libclang-rt-14-dev clang-format git
iproute2 util-linux openssl ca-certificates curl socat dnsmasq-base
prosody ejabberd python3-slixmpp
tinyproxy-bin squid microsocks dante-server ncat"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
# Servers and proxies must not start from their init scripts: the tests start their own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing

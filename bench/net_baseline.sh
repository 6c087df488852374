#!/usr/bin/env bash
# Fetches Debian's ngtcp2 example pair (gtlsserver, gtlsclient), the baseline
# of bench_net, and unpacks it under build/ngtcp2-examples without installing
# it (installing the server package would enable a system service). They
# need libev4, which scripts/setup installs.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/ngtcp2-examples
mkdir -p "$out"
cd "$out"
if [[ ! -x root/usr/sbin/gtlsserver || ! -x root/usr/bin/gtlsclient ]]; then
  apt-get download ngtcp2-server ngtcp2-client >/dev/null 2>&1
  for deb in ngtcp2-server_*.deb ngtcp2-client_*.deb; do dpkg-deb -x "$deb" root; done
fi
echo "baseline in $PWD/root"

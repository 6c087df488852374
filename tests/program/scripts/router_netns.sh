#!/usr/bin/env bash
# Makes one network namespace that stands for a home LAN: a veth pair whose
# ends are the device (192.168.77.2/24, the default route through the
# other end) and its router (192.168.77.1/24), both inside, so that the
# router's test servers answer from the router's own address and nothing
# reaches the machine's real network.
#
# Prints "skip: <reason>" when the machine allows no namespace or veth,
# else "ready <ns>". Then it waits until its standard input ends (the test
# is done with it, or gone) and tears everything down; every process left
# in the namespace is ended first.
set -u
if [ -z "${ROUTER_NETNS_GUARDED:-}" ] && command -v setpriv > /dev/null; then
  ROUTER_NETNS_GUARDED=1 exec setpriv --pdeathsig TERM -- bash "$0" "$@"
fi
ns="tw-router-$$"
[ "$(id -u)" = 0 ] || { echo "skip: network namespaces need root"; exit 0; }
ip netns add "$ns" 2>/dev/null || { echo "skip: ip netns is not allowed here"; exit 0; }
reader=""
cleanup() {
  trap '' TERM INT HUP PIPE
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null
  for _ in $(seq 1 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns del "$ns"
}
trap cleanup EXIT
trap 'exec > /dev/null 2>&1; exit 1' TERM INT HUP PIPE
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns ip link add v0 type veth peer name v1 2>/dev/null || { echo "skip: no veth devices here"; exit 0; }
in_ns ip addr add 192.168.77.2/24 dev v0 && in_ns ip addr add 192.168.77.1/24 dev v1
in_ns ip link set v0 up && in_ns ip link set v1 up
in_ns ip route add default via 192.168.77.1 dev v0
# The search leaves v0 for the group and comes in at v1 from an address of
# this same namespace, which the kernel would drop as a martian.
in_ns sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.v1.rp_filter=0 net.ipv4.conf.v1.accept_local=1 ||
  { echo "skip: the namespace's sysctls cannot be set"; exit 0; }
echo "ready $ns"
# Until the test is done with the namespace (waited on in the background,
# so that a signal is heard at once; a background job's own input would be
# /dev/null).
exec 3<&0
cat <&3 > /dev/null &
reader=$!
wait "$reader"

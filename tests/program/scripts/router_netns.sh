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
. "$(dirname "$0")/netns_common.sh"
netns_guard ROUTER_NETNS_GUARDED "$0" "$@"
ns="tw-router-$$"
[ "$(id -u)" = 0 ] || { echo "skip: this machine: network namespaces need root"; exit 0; }
make_ns "$ns" || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link add v0 type veth peer name v1 2>/dev/null || { echo "skip: this machine: no veth devices here"; exit 0; }
in_ns ip addr add 192.168.77.2/24 dev v0 && in_ns ip addr add 192.168.77.1/24 dev v1
in_ns ip link set v0 up && in_ns ip link set v1 up
in_ns ip route add default via 192.168.77.1 dev v0
# The search leaves v0 for the group and comes in at v1 from an address of
# this same namespace, which the kernel would drop as a martian.
in_ns sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.v1.rp_filter=0 net.ipv4.conf.v1.accept_local=1 ||
  { echo "skip: this machine: the namespace's sysctls cannot be set"; exit 0; }
echo "ready $ns"
hold_until_input_ends

#!/usr/bin/env bash
# Two network namespaces joined by one veth pair, as two computers on one
# home network with nothing else on it (no relay, no router): the first at
# 10.96.N.2/24, the second at 10.96.N.3/24 (N from this script's pid, so
# that two runs do not meet). Prints "ready <first> <second> <first's
# address> <second's address>", or "skip: <reason>" where the machine allows
# no namespace; then waits for its input to close and tears everything down.
# Usage: pair_netns.sh
set -u
. "$(dirname "$0")/netns_common.sh"
netns_guard PAIR_NETNS_GUARDED "$0" "$@"
[ "$(id -u)" = 0 ] || { echo "skip: this machine: network namespaces need root"; exit 0; }
first="tw-pa-$$"; second="tw-pb-$$"; net="10.96.$(( $$ % 200 + 20 ))"
make_ns "$first" || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
make_ns "$second" || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
ip netns exec "$first" ip link add v0 type veth peer name v1 netns "$second" 2>/dev/null \
  || { echo "skip: this machine: no veth devices here"; exit 0; }
ip netns exec "$first" ip addr add "$net.2/24" dev v0
ip netns exec "$first" ip link set v0 up
ip netns exec "$second" ip addr add "$net.3/24" dev v1
ip netns exec "$second" ip link set v1 up
# A program's LAN address is the one outbound traffic would leave from, so
# each side needs a route out; .1 is nobody and nothing is sent along it.
ip netns exec "$first" ip route add default via "$net.1" dev v0
ip netns exec "$second" ip route add default via "$net.1" dev v1
echo "ready $first $second $net.2 $net.3"
hold_until_input_ends

#!/usr/bin/env bash
# Makes two network namespaces, A (10.41.0.2/24) and B (10.41.0.3/24), on
# one wire through a third, R, where `frame_relay` forwards every frame and
# holds datagrams <delay> ms (± <jitter> ms) each way (netem does instead
# where the kernel has it). Each of A and B gets
# an empty nftables table `lossy` with an `out` chain on the output hook,
# where the test adds the rules that drop datagrams.
#
# Prints "skip: <reason>" when the machine allows no namespace, veth or
# nftables, else "ready <ns of A> <ns of B>" once the wire carries frames.
# Then it waits until its standard input ends (the test is done with it, or
# gone) and tears everything down.
#
# Nothing it starts outlives it: the relay dies with this script (a
# parent-death signal), this script is told when the test that started it
# dies, and on its way out it ends every process left in its namespaces.
# Usage: lossy_netns.sh <frame_relay> <delay ms> <jitter ms>
set -u
relay_program="$1"; delay="$2"; jitter="$3"
. "$(dirname "$0")/netns_common.sh"
netns_guard LOSSY_NETNS_GUARDED "$0" "$@"
tag="tw-lossy-$$"
ns_a="$tag-a"; ns_r="$tag-r"; ns_b="$tag-b"
[ "$(id -u)" = 0 ] || { echo "skip: this machine: network namespaces need root"; exit 0; }
command -v nft > /dev/null || { echo "skip: nftables (nft) is not installed"; exit 0; }
relay=""
# The relay goes first: the namespaces' own processes end with them.
lossy_cleanup() {
  trap '' TERM INT HUP PIPE
  [ -n "$relay" ] && kill "$relay" 2>/dev/null
  netns_cleanup
}
trap lossy_cleanup EXIT
for ns in "$ns_a" "$ns_r" "$ns_b"; do
  make_ns "$ns" || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
done
ip netns exec "$ns_a" ip link add va type veth peer name ra netns "$ns_r" 2>/dev/null &&
  ip netns exec "$ns_b" ip link add vb type veth peer name rb netns "$ns_r" 2>/dev/null ||
  { echo "skip: this machine: no veth devices here"; exit 0; }
side() {  # <namespace> <device> <address>
  ip netns exec "$1" ip addr add "$3/24" dev "$2" && ip netns exec "$1" ip link set "$2" up &&
    # A route out, so that a program finds the address it would leave from;
    # nothing is sent along it.
    ip netns exec "$1" ip route add default via 10.41.0.1 dev "$2" &&
    ip netns exec "$1" nft add table inet lossy &&
    ip netns exec "$1" nft add chain inet lossy out '{ type filter hook output priority 0; }'
}
side "$ns_a" va 10.41.0.2 && side "$ns_b" vb 10.41.0.3 ||
  { echo "skip: this machine: nftables cannot filter in a namespace here"; exit 0; }
ip netns exec "$ns_r" ip link set ra up && ip netns exec "$ns_r" ip link set rb up
# Where the kernel has netem, it holds every frame leaving A and B (each
# way once) and the relay only forwards; elsewhere the relay holds the
# datagrams itself.
held="$delay"
if [ "$delay" -gt 0 ] &&
   ip netns exec "$ns_a" tc qdisc add dev va root netem delay "${delay}ms" "${jitter}ms" 2>/dev/null; then
  if ip netns exec "$ns_b" tc qdisc add dev vb root netem delay "${delay}ms" "${jitter}ms" 2>/dev/null; then
    held=0
  else
    ip netns exec "$ns_a" tc qdisc del dev va root 2>/dev/null
  fi
fi
guard=()
command -v setpriv > /dev/null && guard=(setpriv --pdeathsig KILL --)
ip netns exec "$ns_r" "${guard[@]}" "$relay_program" ra rb "$held" "$([ "$held" = 0 ] && echo 0 || echo "$jitter")" > /dev/null 2>&1 &
relay=$!
# The wire carries frames once A has learnt B's hardware address: its ARP
# question crossed the relay and the answer came back.
crossed() {
  ip netns exec "$ns_a" bash -c 'echo probe > /dev/udp/10.41.0.3/9' 2>/dev/null
  ip -n "$ns_a" neigh show 10.41.0.3 | grep -q lladdr
}
for _ in $(seq 1 50); do
  crossed && break
  kill -0 "$relay" 2>/dev/null || { echo "skip: the frame relay cannot run here"; exit 0; }
  sleep 0.1
done
crossed || { echo "skip: no frame crosses the relay"; exit 0; }
echo "ready $ns_a $ns_b"
hold_until_input_ends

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
if [ -z "${LOSSY_NETNS_GUARDED:-}" ] && command -v setpriv > /dev/null; then
  LOSSY_NETNS_GUARDED=1 exec setpriv --pdeathsig TERM -- bash "$0" "$@"
fi
tag="tw-lossy-$$"
ns_a="$tag-a"; ns_r="$tag-r"; ns_b="$tag-b"
[ "$(id -u)" = 0 ] || { echo "skip: network namespaces need root"; exit 0; }
command -v nft > /dev/null || { echo "skip: nftables (nft) is not installed"; exit 0; }
made=()
relay=""
reader=""
cleanup() {
  # Nothing stops the clean-up half way, not even another signal.
  trap '' TERM INT HUP PIPE
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  [ -n "$relay" ] && kill "$relay" 2>/dev/null
  for ns in "${made[@]}"; do
    # The programs started in the namespace end before it goes.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null
  done
  for ns in "${made[@]}"; do
    for _ in $(seq 1 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  done
  wait 2>/dev/null
  for ns in "${made[@]}"; do ip netns del "$ns" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exec > /dev/null 2>&1; exit 1' TERM INT HUP PIPE
for ns in "$ns_a" "$ns_r" "$ns_b"; do
  ip netns add "$ns" 2>/dev/null || { echo "skip: ip netns is not allowed here"; exit 0; }
  made+=("$ns")
  ip netns exec "$ns" ip link set lo up
done
ip netns exec "$ns_a" ip link add va type veth peer name ra netns "$ns_r" 2>/dev/null &&
  ip netns exec "$ns_b" ip link add vb type veth peer name rb netns "$ns_r" 2>/dev/null ||
  { echo "skip: no veth devices here"; exit 0; }
side() {  # <namespace> <device> <address>
  ip netns exec "$1" ip addr add "$3/24" dev "$2" && ip netns exec "$1" ip link set "$2" up &&
    # A route out, so that a program finds the address it would leave from;
    # nothing is sent along it.
    ip netns exec "$1" ip route add default via 10.41.0.1 dev "$2" &&
    ip netns exec "$1" nft add table inet lossy &&
    ip netns exec "$1" nft add chain inet lossy out '{ type filter hook output priority 0; }'
}
side "$ns_a" va 10.41.0.2 && side "$ns_b" vb 10.41.0.3 ||
  { echo "skip: nftables cannot filter in a namespace here"; exit 0; }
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
# Until the test is done with the namespaces (waited on in the background,
# so that a signal is heard at once).
exec 3<&0
cat <&3 > /dev/null &
reader=$!
wait "$reader"

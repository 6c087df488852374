#!/usr/bin/env bash
# Makes two network namespaces, twmtu-a-<pid> (10.42.0.2/24) and
# twmtu-b-<pid> (10.42.0.3/24), joined by a veth pair whose MTU is 1,500,
# and, where nftables is at hand, drops every IP fragment on the way out of
# each: a datagram longer than the link takes is lost, not cut in pieces.
#
# Prints "skip: <reason>" when the machine allows no namespace or veth,
# else "ready <ns a> <ns b>". Then it waits until its standard input ends
# (the test is done with it, or gone) and tears everything down, ending
# every process left in the namespaces first.
# Usage: mtu_netns.sh
set -u
if [ -z "${MTU_NETNS_GUARDED:-}" ] && command -v setpriv > /dev/null; then
  MTU_NETNS_GUARDED=1 exec setpriv --pdeathsig TERM -- bash "$0" "$@"
fi
ns_a="twmtu-a-$$"; ns_b="twmtu-b-$$"
[ "$(id -u)" = 0 ] || { echo "skip: this machine: network namespaces need root"; exit 0; }
made=()
reader=""
cleanup() {
  trap '' TERM INT HUP PIPE
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  for ns in "${made[@]}"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null; done
  for ns in "${made[@]}"; do
    for _ in $(seq 1 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  done
  for ns in "${made[@]}"; do ip netns del "$ns" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exec > /dev/null 2>&1; exit 1' TERM INT HUP PIPE
for ns in "$ns_a" "$ns_b"; do
  ip netns add "$ns" 2>/dev/null || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
  made+=("$ns")
  ip netns exec "$ns" ip link set lo up
done
ip netns exec "$ns_a" ip link add va type veth peer name vb netns "$ns_b" 2>/dev/null ||
  { echo "skip: this machine: no veth devices here"; exit 0; }
side() {  # <namespace> <device> <address>
  ip netns exec "$1" ip link set "$2" mtu 1500 &&
    ip netns exec "$1" ip addr add "$3/24" dev "$2" && ip netns exec "$1" ip link set "$2" up
}
side "$ns_a" va 10.42.0.2 && side "$ns_b" vb 10.42.0.3 || { echo "skip: this machine: the veth pair cannot be set up"; exit 0; }
if command -v nft > /dev/null; then
  for ns in "$ns_a" "$ns_b"; do
    ip netns exec "$ns" nft add table inet mtu 2>/dev/null &&
      ip netns exec "$ns" nft add chain inet mtu out '{ type filter hook output priority 0; }' 2>/dev/null &&
      ip netns exec "$ns" nft add rule inet mtu out ip frag-off '&' 0x3fff != 0 drop 2>/dev/null
  done
fi
# The link carries frames once A has learnt B's hardware address.
crossed() {
  ip netns exec "$ns_a" bash -c 'echo probe > /dev/udp/10.42.0.3/9' 2>/dev/null
  ip -n "$ns_a" neigh show 10.42.0.3 | grep -q lladdr
}
for _ in $(seq 1 50); do crossed && break; sleep 0.1; done
crossed || { echo "skip: no frame crosses the veth pair"; exit 0; }
echo "ready $ns_a $ns_b"
exec 3<&0
cat <&3 > /dev/null &
reader=$!
wait "$reader"

#!/usr/bin/env bash
# Makes two home LANs behind two NATs and an "internet" between them, all
# network namespaces of this script's own, never routed out:
#
#   A 192.168.51.2 -- 192.168.51.1 router A 203.0.113.2 --+-- internet 203.0.113.1
#   B 192.168.52.2 -- 192.168.52.1 router B 198.51.100.2 --+   198.51.100.1; hosts
#                                                              203.0.113.7, 198.51.100.7
#
# The hosts of the internet (addresses of its loopback device) are where a test runs its
# reflector (203.0.113.7) and its record relay (198.51.100.7). Each router
# drops what comes in at its WAN side unasked and translates what leaves,
# by the NAT given:
#   masquerade  port kept, filtered by address and port: only answers to
#               what A or B sent come back (a visitor reaches the door
#               through the reflector's relay alone);
#   restricted  port kept, filtered by address only: a datagram from any
#               port of an address the LAN's device sent to is let in to
#               the device (dynamic set `sent`), so a punch opens the way;
#   random      masquerade with a fresh port for every flow (symmetric).
# Each router's table `ip nat` has an empty chain `mapped` on its
# prerouting path, where a test or a gateway adds port forwards.
#
# With "public" after the kind, router A's WAN is 11.0.113.2 on the
# internet's 11.0.113.1/24 instead: a real gateway (miniupnpd) maps no
# port on an address from a reserved block such as 203.0.113.0/24. The
# namespaces are still routed nowhere, so the address reaches no one.
#
# Prints "skip: <reason>" when the machine allows no namespace, veth or
# nftables, else "ready <A> <B> <router A> <router B> <internet>" (the
# namespaces' names) once A reaches B's router and B reaches A's. Then it
# waits until its standard input ends and tears everything down; every
# process left in the namespaces is ended first.
# Usage: nat_netns.sh masquerade|restricted|random [public]
set -u
. "$(dirname "$0")/netns_common.sh"
netns_guard NAT_NETNS_GUARDED "$0" "$@"
mode="${1:-}"
case "$mode" in masquerade|restricted|random) ;; *) echo "usage: nat_netns.sh masquerade|restricted|random [public]" >&2; exit 2 ;; esac
wan_a=203.0.113
case "${2:-}" in public) wan_a=11.0.113 ;; "") ;; *) echo "usage: nat_netns.sh masquerade|restricted|random [public]" >&2; exit 2 ;; esac
tag="tw-nat-$$"
ns_a="$tag-a"; ns_b="$tag-b"; ns_ra="$tag-ra"; ns_rb="$tag-rb"; ns_i="$tag-i"
[ "$(id -u)" = 0 ] || { echo "skip: this machine: network namespaces need root"; exit 0; }
command -v nft > /dev/null || { echo "skip: nftables (nft) is not installed"; exit 0; }
for ns in "$ns_a" "$ns_b" "$ns_ra" "$ns_rb" "$ns_i"; do
  make_ns "$ns" || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
done
on() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }
{ on "$ns_a" ip link add eth0 type veth peer name lan netns "$ns_ra" &&
  on "$ns_b" ip link add eth0 type veth peer name lan netns "$ns_rb" &&
  on "$ns_ra" ip link add wan type veth peer name ra netns "$ns_i" &&
  on "$ns_rb" ip link add wan type veth peer name rb netns "$ns_i"; } 2>/dev/null ||
  { echo "skip: this machine: no veth devices here"; exit 0; }
up() {  # <ns> <device> <address/len>
  on "$1" ip addr add "$3" dev "$2" && on "$1" ip link set "$2" up
}
router() {  # <ns> <lan net> <wan address> <wan gateway>
  local ns="$1" net="$2" wan="$3" gw="$4"
  up "$ns" lan "$net.1/24" && up "$ns" wan "$wan/24" &&
    on "$ns" ip route add default via "$gw" dev wan &&
    on "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 || return 1
  local random="" dnat=""
  [ "$mode" = random ] && random=" random"
  if [ "$mode" = restricted ]; then
    dnat="iifname \"wan\" meta l4proto udp ip saddr @sent dnat to $net.2"
  fi
  on "$ns" nft -f - <<EOF
table ip nat {
  set sent { type ipv4_addr; flags dynamic; }
  chain mapped { }
  chain pre {
    type nat hook prerouting priority dstnat;
    iifname "wan" jump mapped
    $dnat
  }
  chain post { type nat hook postrouting priority srcnat; oifname "wan" masquerade$random; }
  chain forward {
    type filter hook forward priority filter;
    oifname "wan" update @sent { ip daddr }
    iifname "wan" ct state established,related accept
    iifname "wan" ct status dnat accept
    iifname "wan" drop
  }
  chain input { type filter hook input priority filter; iifname "wan" ct state new drop; }
}
EOF
}
device() {  # <ns> <address> <gateway>
  up "$1" eth0 "$2/24" && on "$1" ip route add default via "$3" dev eth0
}
{ device "$ns_a" 192.168.51.2 192.168.51.1 && device "$ns_b" 192.168.52.2 192.168.52.1 &&
  up "$ns_i" ra "$wan_a.1/24" && up "$ns_i" rb 198.51.100.1/24 &&
  on "$ns_i" ip addr add 203.0.113.7/32 dev lo && on "$ns_i" ip addr add 198.51.100.7/32 dev lo &&
  on "$ns_i" sysctl -qw net.ipv4.ip_forward=1; } > /dev/null 2>&1 ||
  { echo "skip: this machine: the namespaces' addresses cannot be set"; exit 0; }
{ router "$ns_ra" 192.168.51 "$wan_a.2" "$wan_a.1" &&
  router "$ns_rb" 192.168.52 198.51.100.2 198.51.100.1; } > /dev/null 2>&1 ||
  { echo "skip: this machine: nftables cannot translate addresses in a namespace here"; exit 0; }
# The wires carry frames once a datagram from each device has crossed its
# router: the router then knows the next hop's hardware address.
reached() {
  on "$ns_a" bash -c 'echo probe > /dev/udp/198.51.100.7/9' 2>/dev/null
  on "$ns_b" bash -c 'echo probe > /dev/udp/203.0.113.7/9' 2>/dev/null
  ip -n "$ns_ra" neigh show "$wan_a.1" | grep -q lladdr && ip -n "$ns_rb" neigh show 198.51.100.1 | grep -q lladdr
}
for _ in $(seq 1 30); do reached && break; sleep 0.1; done
reached || { echo "skip: this machine: no datagram crosses the routers"; exit 0; }
echo "ready $ns_a $ns_b $ns_ra $ns_rb $ns_i"
hold_until_input_ends

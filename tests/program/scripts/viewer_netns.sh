#!/usr/bin/env bash
# Makes a network namespace joined to this computer by a veth pair: this
# side 10.97.N.1/24, the namespace 10.97.N.2/24 (N from this script's pid,
# so that two runs do not meet), for a program the test starts inside it as
# another computer on the same link. Prints "ready <namespace> <its
# address>", or "skip: <reason>" where the machine allows no namespace;
# then waits for its input to close and tears everything down.
# Usage: viewer_netns.sh
#
# Nothing it makes outlives it: it is told when the test that started it
# dies, and on its way out it ends every process left in the namespace.
set -u
if [ -z "${VIEWER_NETNS_GUARDED:-}" ] && command -v setpriv > /dev/null; then
  VIEWER_NETNS_GUARDED=1 exec setpriv --pdeathsig TERM -- bash "$0" "$@"
fi
ns="tw-vw-$$"; here="twvh$$"; net="10.97.$(( $$ % 200 + 20 ))"
[ "$(id -u)" = 0 ] || { echo "skip: this machine: network namespaces need root"; exit 0; }
ip netns add "$ns" 2>/dev/null || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
cleanup() {
  # A second signal (a process group's, beside the parent-death one) must
  # not cut the tear-down short.
  trap '' TERM INT HUP PIPE
  for _ in $(seq 1 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip link del "$here" 2>/dev/null
  ip netns del "$ns"
}
trap cleanup EXIT
trap 'exec > /dev/null 2>&1; exit 1' TERM INT HUP PIPE
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
ip link add "$here" type veth peer name v0 netns "$ns" 2>/dev/null || { echo "skip: this machine: no veth devices here"; exit 0; }
ip addr add "$net.1/24" dev "$here" && ip link set "$here" up
in_ns ip addr add "$net.2/24" dev v0 && in_ns ip link set v0 up
# The program's LAN address is the one outbound traffic would leave from.
in_ns ip route add default via "$net.1" dev v0
echo "ready $ns $net.2"
read -r _ || true

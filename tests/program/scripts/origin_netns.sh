#!/usr/bin/env bash
# Starts `tarnwick --steward` in a network namespace of its own (10.98.0.2/24)
# and asks its listener from a second namespace (10.98.0.3/24, another
# computer on the same link) and from its own loopback, with a frame
# origin's host and with the steward's own address. Prints "skip: <reason>"
# when the machine allows no namespace, else one "<check> <result>" line
# per check.
# Usage: origin_netns.sh <tarnwick> <data folder>
#
# Nothing it starts outlives it: the daemon dies with this script (a
# parent-death signal), this script is told when the test that started it
# dies, and on its way out it ends every process left in the namespaces.
set -u
program="$1"; data="$2"
if [ -z "${ORIGIN_NETNS_GUARDED:-}" ] && command -v setpriv > /dev/null; then
  ORIGIN_NETNS_GUARDED=1 exec setpriv --pdeathsig TERM -- bash "$0" "$@"
fi
home="tw-orh-$$"; away="tw-ora-$$"
[ "$(id -u)" = 0 ] || { echo "skip: this machine: network namespaces need root"; exit 0; }
ip netns add "$home" 2>/dev/null || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
ip netns add "$away" 2>/dev/null || { ip netns del "$home"; echo "skip: this machine: ip netns is not allowed here"; exit 0; }
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null
  for ns in "$home" "$away"; do
    for _ in $(seq 1 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  done
  wait 2>/dev/null
  ip netns del "$home"; ip netns del "$away"
}
trap cleanup EXIT
trap 'exec > /dev/null 2>&1; exit 1' TERM INT HUP PIPE
in_home() { ip netns exec "$home" "$@"; }
in_away() { ip netns exec "$away" "$@"; }
in_home ip link set lo up; in_away ip link set lo up
in_home ip link add v0 type veth peer name v1 2>/dev/null || { echo "skip: this machine: no veth devices here"; exit 0; }
in_home ip link set v1 netns "$away"
in_home ip addr add 10.98.0.2/24 dev v0 && in_home ip link set v0 up
in_away ip addr add 10.98.0.3/24 dev v1 && in_away ip link set v1 up
# The steward's LAN address is the one outbound traffic would leave from.
in_home ip route add default via 10.98.0.3 dev v0
export TARNWICK1_VAULT_KEY=0404040404040404040404040404040404040404040404040404040404040404 TARNWICK1_DATA="$data" TARNWICK1_RELAYS= TARNWICK1_REFLECTOR=
guard=()
command -v setpriv > /dev/null && guard=(setpriv --pdeathsig KILL --)
ip netns exec "$home" "${guard[@]}" "$program" --steward > "$data/out" 2>&1 &
daemon=$!
for _ in $(seq 1 600); do grep -q "lookups\|Error" "$data/out" && break; sleep 0.1; done
port=$(grep -o 'http     : http://[0-9.]*:[0-9]*' "$data/out" | sed 's/.*://')
echo "log $(tr "\n" "|" < "$data/out")"
echo "port $port"
label=ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u
# ask <namespace> <curl arguments>: the body and the status.
ask() { local ns="$1"; shift; ip netns exec "$ns" curl -s --max-time 20 -w ' %{http_code}' "$@"; echo; }
# heads <namespace> <curl arguments>: the isolation headers, sorted.
heads() {
  local ns="$1"; shift
  ip netns exec "$ns" curl -s --max-time 20 -o /dev/null -D - "$@" | tr -d '\r' | grep -i '^cross-origin' | sort | tr '\n' '|'
  echo
}
echo "away_origin $(ask "$away" -H "Host: v$label.localhost:$port" "http://10.98.0.2:$port/.tarnwick/here")"
echo "away_origin_page $(ask "$away" -H "Host: v$label.localhost:$port" "http://10.98.0.2:$port/")"
echo "away_origin_write $(ask "$away" -X POST -H "Host: v$label.localhost:$port" "http://10.98.0.2:$port/")"
echo "away_isolation $(heads "$away" -H "Host: v$label.localhost:$port" "http://10.98.0.2:$port/")"
echo "away_steward $(ask "$away" "http://10.98.0.2:$port/healthz")"
echo "away_foreign $(ask "$away" -H "Host: evil.example" "http://10.98.0.2:$port/healthz")"
echo "home_origin $(ask "$home" -H "Host: v$label.localhost:$port" "http://127.0.0.1:$port/.tarnwick/here")"
echo "home_origin_lan $(ask "$home" -H "Host: v$label.localhost:$port" "http://10.98.0.2:$port/.tarnwick/here")"

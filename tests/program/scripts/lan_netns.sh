#!/usr/bin/env bash
# Starts `tarnwick --lan` in a network namespace of its own with the address
# 10.99.0.2/24 and asks it over HTTPS. Prints "skip: <reason>" when the
# machine allows no namespace, else one "<check> <result>" line per check.
# Usage: lan_netns.sh <tarnwick> <data folder>
#
# Nothing it starts outlives it: the daemon dies with this script (a
# parent-death signal), this script is told when the test that started it
# dies, and on its way out it ends every process left in the namespace.
set -u
program="$1"; data="$2"
# Told (SIGTERM) when the test process goes, so that the clean-up below runs.
if [ -z "${LAN_NETNS_GUARDED:-}" ] && command -v setpriv > /dev/null; then
  LAN_NETNS_GUARDED=1 exec setpriv --pdeathsig TERM -- bash "$0" "$@"
fi
ns="tw-lan-$$"
[ "$(id -u)" = 0 ] || { echo "skip: this machine: network namespaces need root"; exit 0; }
ip netns add "$ns" 2>/dev/null || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null
  # Whatever else still runs in the namespace, and the daemon if it did
  # not end on its signal, is ended before the namespace goes.
  for _ in $(seq 1 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  wait 2>/dev/null
  ip netns del "$ns"
}
trap cleanup EXIT
# Its output may be gone with the test: the clean-up must not die of that.
trap 'exec > /dev/null 2>&1; exit 1' TERM INT HUP PIPE
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns ip link add v0 type veth peer name v1 2>/dev/null || { echo "skip: this machine: no veth devices here"; exit 0; }
in_ns ip addr add 10.99.0.2/24 dev v0 && in_ns ip link set v0 up && in_ns ip link set v1 up
# The LAN address is the one outbound traffic would leave from, so the
# namespace needs a route out; nothing is ever sent along it.
in_ns ip route add default via 10.99.0.1 dev v0
export TARNWICK1_VAULT_KEY=0404040404040404040404040404040404040404040404040404040404040404 TARNWICK1_DATA="$data" TARNWICK1_RELAYS= TARNWICK1_REFLECTOR= TARNWICK1_HTTPS_PORT=+8443
# Started straight from this shell (not through a function, whose subshell
# would be the pid kept), and killed by the kernel if this shell dies first.
guard=()
command -v setpriv > /dev/null && guard=(setpriv --pdeathsig KILL --)
ip netns exec "$ns" "${guard[@]}" "$program" --lan > "$data/out" 2>&1 &
daemon=$!
for _ in $(seq 1 600); do grep -q "lookups\|Error" "$data/out" && break; sleep 0.1; done
folder="$data/accounts/default"
ask() { in_ns curl -s --max-time 20 -w ' %{http_code}' --cacert "$folder/lan-cert.pem" "$@"; echo; }
echo "log $(tr "\n" "|" < "$data/out")"
echo "base $(grep -o 'control  : https://[0-9.:]*' "$data/out")"
echo "key_mode $(stat -c %a "$folder/lan-key.pem")"
echo "healthz $(ask https://10.99.0.2:8443/healthz)"
echo "ctl $(ask https://10.99.0.2:8443/ctl)"
echo "foreign_host $(ask -H 'Host: evil.example' https://10.99.0.2:8443/healthz)"
echo "subject $(sed 1d "$folder/lan-cert.pem" | openssl x509 -noout -subject -nameopt RFC2253)"
echo "san $(sed 1d "$folder/lan-cert.pem" | openssl x509 -noout -ext subjectAltName | tail -1 | tr -d ' ')"
echo "dates $(sed 1d "$folder/lan-cert.pem" | openssl x509 -noout -startdate -enddate | tr '\n' ' ')"
# The door's direct ways as a page here reads them: loopback first, then
# the LAN address, on the door's port.
http_port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$folder/instance.json")
echo "door_port $(sed -n 's/.*"door":\([0-9]*\).*/\1/p' "$folder/instance.json")"
echo "door $(in_ns curl -s --max-time 20 "http://127.0.0.1:$http_port/door" | grep -o '"direct_addrs":\[[^]]*\]')"
code=$("$program" code)
token=$(in_ns curl -s --max-time 20 --cacert "$folder/lan-cert.pem" -X POST -H 'Content-Type: application/json' \
        --data "{\"code\":\"$code\"}" https://10.99.0.2:8443/owner/api/session | sed 's/.*"token":"\([0-9a-f]*\)".*/\1/')
echo "seal $(ask -X POST -H "Authorization: Bearer $token" https://10.99.0.2:8443/owner/api/seal)"
# This device's door row in its home names the same ways.
owner() { in_ns curl -s --max-time 20 -H "Authorization: Bearer $token" "http://127.0.0.1:$http_port/owner/api/$1"; }
home=$(owner spaces | grep -o '"address":"[a-z0-9]\{52\}"[^}]*"home":true' | head -1 | sed 's/"address":"\([a-z0-9]*\)".*/\1/')
echo "door_row $(owner "spaces/$home/kv?prefix=door/" | tr -d '\\' | grep -o '"direct_addrs":\[[^]]*\]')"

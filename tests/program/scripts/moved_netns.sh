#!/usr/bin/env bash
# Starts `tarnwick` in a network namespace of its own with the LAN address
# 10.99.1.2/24 and a record relay on the namespace's loopback, then moves
# the LAN address to 10.99.1.3. Prints "skip: <reason>" when the machine
# allows no namespace, else one "<check> <result>" line per check: what the
# relay took before and after the move, the door's direct ways, and the
# door row of the home.
# Usage: moved_netns.sh <tarnwick> <data folder>
#
# Nothing it starts outlives it (as lan_netns.sh).
set -u
program="$1"; data="$2"
if [ -z "${MOVED_NETNS_GUARDED:-}" ] && command -v setpriv > /dev/null; then
  MOVED_NETNS_GUARDED=1 exec setpriv --pdeathsig TERM -- bash "$0" "$@"
fi
ns="tw-moved-$$"
[ "$(id -u)" = 0 ] || { echo "skip: this machine: network namespaces need root"; exit 0; }
command -v python3 > /dev/null || { echo "skip: no python3 for the relay"; exit 0; }
ip netns add "$ns" 2>/dev/null || { echo "skip: this machine: ip netns is not allowed here"; exit 0; }
daemon=""; relay=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null
  [ -n "$relay" ] && kill "$relay" 2>/dev/null
  for _ in $(seq 1 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  wait 2>/dev/null
  ip netns del "$ns"
}
trap cleanup EXIT
trap 'exec > /dev/null 2>&1; exit 1' TERM INT HUP PIPE
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns ip link add v0 type veth peer name v1 2>/dev/null || { echo "skip: this machine: no veth devices here"; exit 0; }
in_ns ip addr add 10.99.1.2/24 dev v0 && in_ns ip link set v0 up && in_ns ip link set v1 up
# The LAN address is the one outbound traffic would leave from; nothing is
# ever sent along the route.
in_ns ip route add default via 10.99.1.1 dev v0
guard=()
command -v setpriv > /dev/null && guard=(setpriv --pdeathsig KILL --)
# The relay: each PUT is noted as one line "<path>" in puts, and kept.
mkdir -p "$data/relay"
ip netns exec "$ns" "${guard[@]}" python3 - "$data/relay" > "$data/relay.out" 2>&1 <<'PY' &
import http.server, os, sys
folder = sys.argv[1]
bodies = {}
class Relay(http.server.BaseHTTPRequestHandler):
    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        bodies[self.path] = body
        with open(os.path.join(folder, "puts"), "a") as puts:
            puts.write(self.path + "\n")
        self.send_response(204); self.end_headers()
    def do_GET(self):
        body = bodies.get(self.path)
        if body is None:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer(("127.0.0.1", 18099), Relay).serve_forever()
PY
relay=$!
for _ in $(seq 1 100); do in_ns curl -s -o /dev/null --max-time 1 http://127.0.0.1:18099/up && break; sleep 0.1; done
export TARNWICK1_VAULT_KEY=0404040404040404040404040404040404040404040404040404040404040404 TARNWICK1_DATA="$data" \
       TARNWICK1_RELAYS=http://127.0.0.1:18099 TARNWICK1_REFLECTOR= TARNWICK1_TEST_MODE=1 TARNWICK1_ALLOW_PUBLISH=1
ip netns exec "$ns" "${guard[@]}" "$program" > "$data/out" 2>&1 &
daemon=$!
for _ in $(seq 1 600); do grep -q "lookups\|Error" "$data/out" && break; sleep 0.1; done
folder="$data/accounts/default"
http_port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$folder/instance.json")
door_port=$(sed -n 's/.*"door":\([0-9]*\).*/\1/p' "$folder/instance.json")
# Settled: the start's own pushes are in before the move.
for _ in $(seq 1 100); do [ -s "$data/relay/puts" ] && break; sleep 0.1; done
sleep 3
before=$(wc -l < "$data/relay/puts")
echo "door_port $door_port"
echo "door_before $(in_ns curl -s --max-time 20 "http://127.0.0.1:$http_port/door" | grep -o '"direct_addrs":\[[^]]*\]')"
echo "paths_before $(sort -u "$data/relay/puts" | wc -l)"
in_ns ip addr del 10.99.1.2/24 dev v0
in_ns ip addr add 10.99.1.3/24 dev v0
in_ns ip route add default via 10.99.1.1 dev v0
# The watch ticks each second; the republish follows at once (the home
# and this computer: two records at least).
for _ in $(seq 1 100); do
  in_ns curl -s --max-time 5 "http://127.0.0.1:$http_port/door" | grep -q "10.99.1.3:$door_port" &&
    [ "$(tail -n +"$((before + 1))" "$data/relay/puts" | sort -u | wc -l)" -ge 2 ] && break
  sleep 0.1
done
sleep 1
echo "door_after $(in_ns curl -s --max-time 20 "http://127.0.0.1:$http_port/door" | grep -o '"direct_addrs":\[[^]]*\]')"
echo "paths_again $(tail -n +"$((before + 1))" "$data/relay/puts" | sort -u | wc -l)"
echo "paths_all $(sort -u "$data/relay/puts" | wc -l)"
rows=$(grep -l '"door/' "$data"/accounts/default/spaces/*/_meta/space.jsonl 2>/dev/null | head -1)
echo "door_row $(grep -c "10.99.1.3:$door_port" "$rows" 2>/dev/null)"
echo "log $(tr "\n" "|" < "$data/out")"

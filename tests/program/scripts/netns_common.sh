# What the namespace scripts share, sourced after their own `set -u`:
# namespaces made through `make_ns` are torn down on the way out, every
# process left in them ended first (TERM, then KILL after 5 s), and
# `hold_until_input_ends` keeps them until the test closes the script's
# input (or dies: the parent-death guard below tells the script so).
#
# A script guards itself first with `netns_guard <VAR> "$0" "$@"`, which
# re-executes it under setpriv's parent-death signal once.

netns_guard() {  # <guard variable> <script> <args...>
  local var="$1"; shift
  if [ -z "${!var:-}" ] && command -v setpriv > /dev/null; then
    export "$var=1"
    exec setpriv --pdeathsig TERM -- bash "$@"
  fi
}

netns_made=()
netns_reader=""
netns_cleanup() {
  # Nothing stops the clean-up half way, not even another signal.
  trap '' TERM INT HUP PIPE
  [ -n "$netns_reader" ] && kill "$netns_reader" 2>/dev/null
  local ns
  for ns in "${netns_made[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null
  done
  for ns in "${netns_made[@]}"; do
    for _ in $(seq 1 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  done
  wait 2>/dev/null
  for ns in "${netns_made[@]}"; do ip netns del "$ns" 2>/dev/null; done
}
trap netns_cleanup EXIT
trap 'exec > /dev/null 2>&1; exit 1' TERM INT HUP PIPE

# Makes a namespace with its loopback up, kept for the tear-down; false
# when namespaces cannot be made here.
make_ns() {  # <name>
  ip netns add "$1" 2>/dev/null || return 1
  netns_made+=("$1")
  ip netns exec "$1" ip link set lo up
}

hold_until_input_ends() {
  # Waited on in the background, so that a signal is heard at once (a
  # background job's own input would be /dev/null).
  exec 3<&0
  cat <&3 > /dev/null &
  netns_reader=$!
  wait "$netns_reader"
}

#!/usr/bin/env bash
# Every test ends every process it starts. Run first and last around the
# tests (a CTest fixture), this notes the processes of one program that are
# alive before the tests start ("before"), and afterwards fails on any
# process of that program the tests left behind, ending it ("after"). A
# process counts as one of the program's when /proc/<pid>/exe is that
# file, also inside a network namespace; one already alive before the tests
# (someone running the program by hand) is left alone. More programs may
# follow the note file: the Deno beside the program runs the frame arbiter,
# whose process a test must end too.
# Usage: leftover_processes.sh before|after <program> <note file> [<program>...]
set -u
mode="$1"; note="$3"
programs=("$(readlink -f "$2")")
for extra in "${@:4}"; do
  [ -e "$extra" ] && programs+=("$(readlink -f "$extra")")
done

ours() {
  local p
  for p in "${programs[@]}"; do [ "$1" = "$p" ] && return 0; done
  return 1
}

# "pid:start" for each live process of the program; the start time (in
# clock ticks since boot) tells a reused pid apart.
alive() {
  local dir pid exe stat
  for dir in /proc/[0-9]*; do
    pid="${dir#/proc/}"
    exe="$(readlink "$dir/exe" 2>/dev/null)" || continue
    exe="${exe% (deleted)}"
    ours "$exe" || continue
    stat="$(cat "$dir/stat" 2>/dev/null)" || continue
    stat="${stat##*) }"
    set -- $stat
    echo "$pid:${20}"
  done
}

case "$mode" in
  before)
    alive > "$note"
    ;;
  after)
    before=""
    [ -f "$note" ] && before="$(cat "$note")"
    left=()
    for entry in $(alive); do
      grep -qxF "$entry" <<< "$before" || left+=("$entry")
    done
    [ ${#left[@]} -eq 0 ] && { echo "no ${programs[*]} left running"; exit 0; }
    for entry in "${left[@]}"; do
      pid="${entry%%:*}"
      echo "left running by a test: pid $pid: $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
      # What the test gave it, to tell which test: its folder and environment.
      echo "  in $(readlink "/proc/$pid/cwd" 2>/dev/null), with: $(tr '\0' ' ' < "/proc/$pid/environ" 2>/dev/null)"
      kill -KILL "$pid" 2>/dev/null
    done
    exit 1
    ;;
  *)
    echo "usage: leftover_processes.sh before|after <program> <note file> [<program>...]" >&2
    exit 2
    ;;
esac

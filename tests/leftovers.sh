#!/usr/bin/env bash
# Lists, and then ends, the processes a test suite left behind: those whose
# environment carries TOVRAKS_TEST_SUITE set to the build tree (the marker
# every test of that tree runs with and hands down to what it starts), other
# than this check and its own callers. Waits up to WAIT seconds (default 10)
# for them to go on their own first. Exits 1, naming each, when one stayed.
#   leftovers.sh BUILD_DIR [WAIT]          the marker exactly BUILD_DIR
#   leftovers.sh --prefix DIR... [-- WAIT]  any marker under DIR (CI: every tree)
set -uo pipefail
exact=()
prefixes=()
if [ "${1:-}" = --prefix ]; then
  while [ "${1:-}" = --prefix ]; do
    prefixes+=("$2")
    shift 2
  done
  [ "${1:-}" = -- ] && shift
else
  exact=("${1:?usage: leftovers.sh BUILD_DIR [WAIT] | --prefix DIR... [-- WAIT]}")
  shift
fi
wait_s=${1:-10}

# This check and the processes above it carry the marker too.
declare -A mine
p=$$
while [ "$p" -gt 1 ] 2>/dev/null; do
  mine[$p]=1
  p=$(awk '/^PPid:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
done

marked() {
  local pid=$1 value
  value=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | sed -n 's/^TOVRAKS_TEST_SUITE=//p' | head -1)
  [ -n "$value" ] || return 1
  for e in "${exact[@]}"; do [ "$value" = "$e" ] && return 0; done
  for d in "${prefixes[@]}"; do [[ "$value" == "$d"* ]] && return 0; done
  return 1
}

left() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ -n "${mine[$pid]:-}" ] && continue
    # Zombies have no environment left; a process of another user's is not readable.
    marked "$pid" && echo "$pid"
  done
}

deadline=$((SECONDS + wait_s))
pids=$(left)
while [ -n "$pids" ] && [ $SECONDS -lt $deadline ]; do
  sleep 0.5
  pids=$(left)
done
[ -z "$pids" ] && exit 0
echo "leftovers: processes the tests started are still running:" >&2
for pid in $pids; do
  [ -d "/proc/$pid" ] || continue
  printf '  %s (parent %s): %s\n' "$pid" "$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)" \
    "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" >&2
done
# They are the suite's own (its marker): ended, so the machine is left as it was.
for pid in $pids; do kill -TERM "$pid" 2>/dev/null; done
sleep 1
for pid in $pids; do [ -d "/proc/$pid" ] && marked "$pid" && kill -KILL "$pid" 2>/dev/null; done
exit 1

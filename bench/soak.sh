#!/usr/bin/env bash
# Nothing the meter keeps grows with its running time: the peak resident set
# of 1 and of 24 simulated hours of measuring on the virtual clock, at 1 nF
# and 100 nF, with range and trim keys pressed along the way. Goal: the two
# within 1 MB of each other at each capacitance.
#
#   bench/soak.sh [path/to/tovraks]    (default: build/tovraks)
#
# HOURS (default "1 24") and CAPS (default "1n 100n") choose the runs; they
# run side by side, one processor each. On the virtual clock 24 hours at 1 nF
# are some 3 billion reads: about 20 minutes here.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tovraks=$(realpath "${1:-$here/build/tovraks}")
hours=${HOURS:-1 24}
caps=${CAPS:-1n 100n}
[[ -x $tovraks ]] || { echo "no program at $tovraks (build it first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '11.48545' >"$work/const.kor"  # a factor on file: no calibration

# Each simulated hour: manual range and its units, automatic again, the
# factor trimmed up and down by both steps (it ends where it began).
keys_for() {
  local h=$1 k="1 n"
  for ((n = 0; n < h; ++n)); do
    k+=" +400s F2 +400s F4 +400s F5 +400s F3 +400s F1 +400s , +400s . +400s < +400s >"
  done
  printf '%s End' "$k"
}

peak_kb() {  # peak_kb CAP HOURS: runs the meter, prints its peak RSS in kB
  local cap=$1 h=$2 dir="$work/$1-$2h"
  mkdir -p "$dir"
  cp "$work/const.kor" "$dir/"
  keys_for "$h" >"$dir/keys"
  (cd "$dir" && python3 - "$tovraks" "$cap" <<'EOF'
import resource, subprocess, sys
tovraks, cap = sys.argv[1], sys.argv[2]
keys = open("keys").read()
r = subprocess.run([tovraks, "--headless", "--mute", "--virtual-time", "--sim", cap, "--keys-file", "keys"],
                   stderr=subprocess.PIPE, text=True)
if r.returncode != 0:
    sys.exit(f"tovraks ended with {r.returncode}: {r.stderr}")
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
EOF
  ) >"$dir/peak" 2>"$dir/err" || { echo "$cap ${h} h: $(cat "$dir/err")" >&2; return 1; }
}

start=$(date +%s)
pids=()
for cap in $caps; do
  for h in $hours; do
    peak_kb "$cap" "$h" &
    pids+=($!)
  done
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
((failed == 0)) || exit 1
echo "wall time $(($(date +%s) - start)) s for all runs side by side"
for cap in $caps; do
  line="$cap:"
  first=""
  for h in $hours; do
    kb=$(cat "$work/$cap-${h}h/peak")
    line+=" ${h} h ${kb} kB,"
    [[ -z $first ]] && first=$kb
    last=$kb
  done
  diff=$((last - first))
  echo "$line difference $diff kB ($( ((diff < 1024 && diff > -1024)) && echo within || echo OVER ) 1 MB)"
done

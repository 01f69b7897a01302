#!/usr/bin/env bash
# How steady the count is on the real clock, and whether a preempted count
# ever reads as an open circuit: simulated 100 nF and 1 nF, headless, without
# and with --realtime, on an idle machine and under a CPU hog on every
# processor (stress-ng). For each run: the cycles counted, the counts thrown
# away as disturbed and the readings taken loaded (per 1,000 cycles counted),
# false open circuits (the probe is never open, so every one is false), the
# coefficient of variation of the counted cycles' counts and the worst outlier
# (largest |count - median|).
#
#   bench/count_spread.sh [path/to/tovraks]    (default: build/tovraks)
#
# CAPS (default "100n 1n"), LOADS ("idle hog"), MODES ("plain realtime") and
# SECONDS_MEASURING (default 4 s for 100n, 1 s below) choose the runs. The
# hog needs stress-ng, which `scripts/install-deps.sh bench` installs when it
# is missing (a benchmark's own need: make run and make test never install it).
#
# The simulated probe on the real clock paces every read to its modelled
# cost; a read held up by more than 50 us (the process was preempted) loses
# that time, so the count comes out short, as on a real port. An older
# program whose log has no status column still works: its unit column names
# open circuits.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tovraks=$(realpath "${1:-$here/build/tovraks}")
caps=${CAPS:-100n 1n}
loads=${LOADS:-idle hog}
modes=${MODES:-plain realtime}
[[ -x $tovraks ]] || { echo "no program at $tovraks (build it first)" >&2; exit 1; }

if [[ $loads == *hog* ]] && ! command -v stress-ng >/dev/null; then
  bash "$here/scripts/install-deps.sh" bench >&2 ||
    { echo "stress-ng could not be installed; LOADS=idle runs without it" >&2; exit 1; }
fi

work=$(mktemp -d)
hog_pid=""
stop_hog() {
  if [[ -n $hog_pid ]]; then
    kill "$hog_pid" 2>/dev/null || true
    wait "$hog_pid" 2>/dev/null || true
    hog_pid=""
  fi
}
trap 'stop_hog; rm -rf "$work"' EXIT
printf '11.48545' >"$work/const.kor"  # a factor on file: no calibration

# run CAP LOAD MODE: measures and prints one line of figures.
run() {
  local cap=$1 load=$2 mode=$3
  local name="$cap-$load-$mode" seconds
  if [[ $cap == 100n ]]; then seconds=${SECONDS_MEASURING:-4}; else seconds=${SECONDS_MEASURING:-1}; fi
  local opts=()
  [[ $mode == realtime ]] && opts+=(--realtime)
  if [[ $load == hog ]]; then
    stress-ng --cpu "$(nproc)" --timeout "$((seconds + 5))s" --quiet &
    hog_pid=$!
    sleep 1  # the workers running
  fi
  (cd "$work" && "$tovraks" --headless --sim "$cap" --mute --log "$name.csv" \
    --keys "1 n +${seconds}s End" "${opts[@]}") 2>"$work/$name.err" || {
    stop_hog
    echo "$name: tovraks failed: $(cat "$work/$name.err")" >&2
    return 1
  }
  stop_hog
  grep -v "^tovraks: --realtime" "$work/$name.err" | sed 's/^/  /' || true
  # count and status by the header's names; an older log's unit says open.
  awk -F, -v name="$name" '
    NR == 1 { for (k = 1; k <= NF; ++k) col[$k] = k; st = ("status" in col) ? col["status"] : col["unit"]; next }
    { s = $st; c = $col["count"] }
    s == "disturbed" { ++disturbed; next }
    s == "loaded" { ++loaded }
    s == "open" || (s == "loaded" && c == 0) { ++opens; next }
    s == "over" { next }
    { if (++seen > 3) print c > "'"$work"'/" name ".counts" }
    END { printf "%d %d %d %d\n", seen + opens, disturbed, loaded, opens > "'"$work"'/" name ".tally" }
  ' "$work/$name.csv"
  local counted disturbed loaded opens median
  read -r counted disturbed loaded opens <"$work/$name.tally"
  if [[ ! -s $work/$name.counts ]]; then
    printf '%-22s %7d cycles, %d false open circuits, no reading to spread\n' "$name" "$counted" "$opens"
    return
  fi
  median=$(sort -n "$work/$name.counts" | awk '{ c[NR] = $1 } END { print NR % 2 ? c[(NR + 1) / 2] : (c[NR / 2] + c[NR / 2 + 1]) / 2 }')
  awk -v name="$name" -v median="$median" -v counted="$counted" -v disturbed="$disturbed" \
      -v loaded="$loaded" -v opens="$opens" '
    { n++; sum += $1; sq += $1 * $1
      d = $1 - median; if (d < 0) d = -d
      if (d > worst) { worst = d; at = $1 } }
    END {
      mean = sum / n
      sd = n > 1 ? sqrt((sq - n * mean * mean) / (n - 1)) : 0
      k = 1000 / counted
      printf "%-22s %7d cycles; per 1,000: %6.2f disturbed, %5.2f loaded, %5.2f false open circuits (%d in all); median %g, CV %.3f %%, worst outlier %g (count %g)\n",
             name, counted, disturbed * k, loaded * k, opens * k, opens, median, 100 * sd / mean, worst, at
    }' "$work/$name.counts"
}

echo "$(nproc) processors; $tovraks"
for cap in $caps; do
  for load in $loads; do
    for mode in $modes; do run "$cap" "$load" "$mode"; done
  done
done

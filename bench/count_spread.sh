#!/usr/bin/env bash
# How steady the count is on the real clock, and whether a preempted count
# is ever taken short or read as an open circuit: simulated 100 nF and 1 nF,
# headless, without and with --realtime, on an idle machine and under a CPU
# hog (stress-ng). For each run: the cycles counted, the counts thrown away as
# disturbed and the readings taken loaded (per 1,000 cycles counted), false
# open circuits (the probe is never open, so every one is false), the
# coefficient of variation of the counted cycles' counts, the worst outlier
# (largest |count - median|) and how many counts taken lie more than 2 % from
# the median. With RUNS above 1, each setting ends with the minimum, median
# and maximum of those figures over its runs.
#
#   bench/count_spread.sh [path/to/tovraks]    (default: build/tovraks)
#
# CAPS (default "100n 1n"), LOADS ("idle hog"), MODES ("plain realtime"),
# PLACES ("apart", or "same") and RUNS (1) choose the runs; SECONDS_MEASURING
# (default 4 s for 100n, 1 s below) their length. CPUS (default: every
# processor) is where the meter and the hog run: "apart" lets the meter run
# on any of them beside one hog worker per processor, "same" pins the meter
# and one hog worker to the first of them, so that they share it. The hog
# needs stress-ng, which `scripts/install-deps.sh bench` installs when it is
# missing (a benchmark's own need: make run and make test never install it).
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
places=${PLACES:-apart}
runs=${RUNS:-1}
cpus=${CPUS:-0-$(($(nproc) - 1))}
[[ -x $tovraks ]] || { echo "no program at $tovraks (build it first)" >&2; exit 1; }

if [[ $loads == *hog* ]] && ! command -v stress-ng >/dev/null; then
  bash "$here/scripts/install-deps.sh" bench >&2 ||
    { echo "stress-ng could not be installed; LOADS=idle runs without it" >&2; exit 1; }
fi

# The processors of a list like 12-14 or 0,3,5-7, one a line.
cpu_list() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
all_cpus=$(cpu_list "$cpus" | wc -l)
first_cpu=$(cpu_list "$cpus" | head -1)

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

# run CAP LOAD MODE PLACE N: measures and prints one line of figures, and
# appends them to the setting's .runs file.
run() {
  local cap=$1 load=$2 mode=$3 place=$4 n=$5
  local setting="$cap-$load-$mode-$place" name="$cap-$load-$mode-$place-$n" seconds
  if [[ $cap == 100n ]]; then seconds=${SECONDS_MEASURING:-4}; else seconds=${SECONDS_MEASURING:-1}; fi
  local opts=() meter_cpus=$cpus hog_cpus=$cpus workers=$all_cpus
  [[ $mode == realtime ]] && opts+=(--realtime)
  if [[ $place == same ]]; then meter_cpus=$first_cpu hog_cpus=$first_cpu workers=1; fi
  if [[ $load == hog ]]; then
    stress-ng --cpu "$workers" --taskset "$hog_cpus" --timeout "$((seconds + 5))s" --quiet &
    hog_pid=$!
    sleep 1  # the workers running
  fi
  (cd "$work" && taskset -c "$meter_cpus" "$tovraks" --headless --sim "$cap" --mute --log "$name.csv" \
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
    printf '%-28s %7d cycles, %d false open circuits, no reading to spread\n' "$name" "$counted" "$opens"
    return
  fi
  median=$(sort -n "$work/$name.counts" | awk '{ c[NR] = $1 } END { print NR % 2 ? c[(NR + 1) / 2] : (c[NR / 2] + c[NR / 2 + 1]) / 2 }')
  awk -v name="$name" -v median="$median" -v counted="$counted" -v disturbed="$disturbed" \
      -v loaded="$loaded" -v opens="$opens" -v runs="$work/$setting.runs" '
    BEGIN { at = median }
    { n++; sum += $1; sq += $1 * $1
      d = $1 - median; if (d < 0) d = -d
      if (d > 0.02 * median) ++far
      if (d > worst) { worst = d; at = $1 } }
    END {
      mean = sum / n
      sd = n > 1 ? sqrt((sq - n * mean * mean) / (n - 1)) : 0
      k = 1000 / counted
      printf "%-28s %7d cycles; per 1,000: %6.2f disturbed, %5.2f loaded, %5.2f false open circuits (%d in all); median %g, CV %.3f %%, worst outlier %g (count %g), %d more than 2 %% off\n",
             name, counted, disturbed * k, loaded * k, opens * k, opens, median, 100 * sd / mean, worst, at, far
      printf "%g %g %g %d %g %d %g\n", disturbed * k, loaded * k, 100 * sd / mean, worst, median, far, opens >> runs
    }' "$work/$name.counts"
}

# summary SETTING: min / median / max of each figure over the setting's runs.
summary() {
  local setting=$1 f
  [[ -s $work/$setting.runs ]] || return 0
  local names=("disturbed per 1,000" "loaded per 1,000" "CV %" "worst outlier" "median count" "more than 2 % off" "false open circuits")
  local line="$setting over $(wc -l <"$work/$setting.runs") runs (min / median / max):"
  for f in 1 2 3 4 5 6 7; do
    line+=" ${names[f - 1]} $(cut -d' ' -f"$f" "$work/$setting.runs" | sort -g |
      awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%g / %g / %g", v[1], m, v[NR] }');"
  done
  echo "$line"
}

echo "$(nproc) processors, meter and hog on $cpus; load average $(cut -d' ' -f1-3 /proc/loadavg); $tovraks"
for cap in $caps; do
  for load in $loads; do
    for mode in $modes; do
      for place in $places; do
        for ((n = 1; n <= runs; ++n)); do run "$cap" "$load" "$mode" "$place" "$n"; done
        ((runs > 1)) && summary "$cap-$load-$mode-$place"
      done
    done
  done
done

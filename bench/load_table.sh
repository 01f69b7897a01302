#!/usr/bin/env bash
# The meter under a CPU hog on its own processor: a simulated capacitor,
# headless on the real clock, and `stress-ng --cpu 1 --cpu-load N` pinned to
# the same processor, without and with --realtime. One row per capacitor,
# duty and mode, as a Markdown table:
#   - worst shown: the largest difference of a shown value from idle's, in
#     per cent: the running mean of the counts of the values shown since the
#     first (which starts from an uncharged capacitor, idle or not), from the
#     third on, against the mean of all of them idle (the first mode's idle
#     run: without --realtime unless MODES leaves that out);
#   - restored: counts held up and restored from their time, per 1,000 cycles;
#   - rerun: cycles that added nothing (disturbed, or loaded with no value
#     shown), per 1,000 cycles;
#   - readings a minute, and as a share of the same mode idle.
# An older program whose log has no restored status still works: a line with
# a unit is a value shown, whatever its status.
#
#   bench/load_table.sh [path/to/tovraks]    (default: build/tovraks)
#
# CAPS (default "100n 1u 10u"), DUTIES ("0 50 80 100"), MODES ("plain
# realtime"; also "user": plain as an unprivileged user, nobody, whose nice
# cannot go below 0), SECONDS_MEASURING (10) and CPU (13: the processor kept
# for load measurements) choose the runs. The hog needs stress-ng, which
# `scripts/install-deps.sh bench` installs when it is missing. Before each
# run the script names any other busy thread on that processor: its figures
# are then not the hog's alone.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tovraks=$(realpath "${1:-$here/build/tovraks}")
caps=${CAPS:-100n 1u 10u}
duties=${DUTIES:-0 50 80 100}
modes=${MODES:-plain realtime}
seconds=${SECONDS_MEASURING:-10}
cpu=${CPU:-13}
[[ -x $tovraks ]] || { echo "no program at $tovraks (build it first)" >&2; exit 1; }
if [[ $duties != 0 ]] && ! command -v stress-ng >/dev/null; then
  bash "$here/scripts/install-deps.sh" bench >&2 ||
    { echo "stress-ng could not be installed; DUTIES=0 runs without it" >&2; exit 1; }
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
chmod 777 "$work" && chmod 666 "$work/const.kor"  # the unprivileged user's too

# Other threads that ran on the processor lately (more than 5 % of one).
others_on_cpu() {
  ps -eLo psr=,pcpu=,pid=,comm= | awk -v cpu="$cpu" '$1 == cpu && $2 > 5 && $4 != "ps" { printf " %s(%s %s%%)", $4, $3, $2 }'
}

# run CAP DUTY MODE: the log of one run in $work/CAP-DUTY-MODE.csv.
run() {
  local cap=$1 duty=$2 mode=$3 name="$1-$2-$3" opts=() as=()
  [[ $mode == realtime ]] && opts+=(--realtime)
  [[ $mode == user ]] && as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  local busy
  busy=$(others_on_cpu)
  [[ -n $busy ]] && echo "  note: $name: processor $cpu also ran$busy" >&2
  if [[ $duty != 0 ]]; then
    taskset -c "$cpu" stress-ng --cpu 1 --cpu-load "$duty" --timeout "$((seconds + 5))s" --quiet &
    hog_pid=$!
    sleep 1  # the worker running
  fi
  (cd "$work" && taskset -c "$cpu" "${as[@]}" "$tovraks" --headless --sim "$cap" --mute --log "$name.csv" \
    --keys "1 n +${seconds}s End" "${opts[@]}") 2>"$work/$name.err" || {
    stop_hog
    echo "$name: tovraks failed: $(cat "$work/$name.err")" >&2
    return 1
  }
  stop_hog
}

# figures CAP DUTY MODE: "shown_farads readings_per_minute restored_per_1000
# rerun_per_1000 cycles" of a run; shown_farads the last value shown, and the
# counts of the values shown after the first one a line in $work/shown.
figures() {
  awk -F, '
    NR == 1 { for (k = 1; k <= NF; ++k) col[$k] = k; next }
    { st = $col["status"]; unit = $col["unit"]; ++cycles }
    st == "restored" { ++restored }
    st == "disturbed" || (st == "loaded" && unit == "") { ++rerun }
    unit != "" && st != "over" {
      scale = unit == "pF" ? 1e-12 : unit == "nF" ? 1e-9 : 1e-6
      last = $col["value"] * scale
      if (++readings == 1) first_s = $col["seconds"]
      last_s = $col["seconds"]
      if (readings > 1) print $col["count"] > "'"$work"'/shown"
    }
    END {
      span = last_s - first_s
      rate = span > 0 ? (readings - 1) * 60 / span : 0
      printf "%.10g %.0f %.1f %.1f %d\n", last, rate, 1000 * restored / cycles, 1000 * rerun / cycles, cycles
    }' "$work/$1-$2-$3.csv"
}

echo "$(nproc) processors, meter and hog on $cpu; $(cut -d' ' -f1-3 /proc/loadavg) load average; $tovraks; ${seconds} s a run"
echo
echo "| capacitor | hog duty | mode | worst shown off idle | restored /1000 | rerun /1000 | readings a minute | of idle |"
echo "|---|---|---|---|---|---|---|---|"
for cap in $caps; do
  declare -A idle_rate=()
  for mode in $modes; do
    for duty in $duties; do
      : >"$work/shown"
      run "$cap" "$duty" "$mode"
      read -r last rate restored rerun cycles < <(figures "$cap" "$duty" "$mode")
      # The first idle run of the capacitor (plain, unless MODES leaves it out).
      if [[ ! -s $work/idle-$cap && $duty == 0 ]]; then cp "$work/shown" "$work/idle-$cap"; fi
      [[ $duty == 0 ]] && idle_rate[$mode]=$rate
      worst=$(awk 'NR == FNR { ref += $1; n = FNR; next }
                   FNR == 1 { ref /= n }
                   { sum += $1; if (FNR >= 2) { d = sum / FNR / ref - 1; if (d < 0) d = -d; if (d > w) w = d } }
                   END { printf "%.3f %%", 100 * w }' "$work/idle-$cap" "$work/shown" 2>/dev/null || echo -)
      share=$(awk -v r="$rate" -v i="${idle_rate[$mode]:-0}" 'BEGIN { if (i > 0) printf "%.2f", r / i; else print "-" }')
      echo "| $cap | $duty % | $mode | $worst | $restored | $rerun | $rate | $share |"
    done
  done
done

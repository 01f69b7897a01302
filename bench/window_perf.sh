#!/usr/bin/env bash
# The real window under a private Xvfb: how often an idle meter wakes and
# how much CPU it uses in each of its idle states (the port prompt, the help
# page, the calibration question, stopped), the time from a key sent with
# xdotool to the first frame that shows its effect, and the automatic
# calibration's pass count with its window presenting against headless.
#
#   bench/window_perf.sh [path/to/tovraks]    (default: build/tovraks)
#
# IDLE_SECONDS (30) per idle state, KEYS (20) and CALIB_RUNS (3 pairs, a
# headless and a windowed calibration side by side, about 16 s a pair; 0
# skips them) change the run; KEEP=1 keeps the work directory with the frame trace. Needs Xvfb and
# xdotool (packages xvfb, xdotool), and bench/calib_passes of the same
# build. Goals: below 1 wakeup a second and 0.005 CPU-s per 30 s in every
# idle state; key to frame within one frame interval, 17 ms; the windowed
# pass count within 1 % of the headless one.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tovraks=$(realpath "${1:-$here/build/tovraks}")
calib_passes=$(dirname "$tovraks")/bench/calib_passes
idle_seconds=${IDLE_SECONDS:-30}
keys=${KEYS:-20}
calib_runs=${CALIB_RUNS:-3}
[[ -x $tovraks ]] || { echo "no program at $tovraks (build it first)" >&2; exit 1; }
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid='' meter_pid=''
cleanup() {
  [[ -n $meter_pid ]] && kill "$meter_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [[ -n ${KEEP:-} ]] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to fd 3; it does
# not reset (and refuse clients) whenever its last client leaves.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"
unset SDL_VIDEODRIVER WAYLAND_DISPLAY

trace=$work/frames.txt
start_meter() {
  (cd "$work" && exec env TOVRAKS_FRAME_TRACE="$trace" "$tovraks" "$@") >"$work/out.txt" 2>"$work/err.txt" &
  meter_pid=$!
  window=$(xdotool search --sync --name '^tovraks$' | head -1)
  xdotool windowfocus --sync "$window"
}
end_meter() {
  kill "$meter_pid" 2>/dev/null || true
  wait "$meter_pid" 2>/dev/null || true
  meter_pid=''
}

# utime + stime of the meter, in seconds.
cpu_seconds() {
  local stat rest
  stat=$(<"/proc/$meter_pid/stat")
  rest=${stat##*) }
  read -r -a f <<<"$rest"   # f[0] is field 3 (state); utime is field 14
  echo "scale=4; (${f[11]} + ${f[12]}) / $(getconf CLK_TCK)" | bc
}
# The same in nanoseconds, summed over the meter's threads (the kernel's
# scheduler statistics, finer than the clock ticks of /proc/PID/stat).
cpu_ns() {
  local total=0 run _
  for task in /proc/"$meter_pid"/task/*/schedstat; do
    read -r run _ <"$task" && total=$((total + run))
  done
  echo "$total"
}
# Context switches of all the meter's threads: each wakeup is one.
switches() {
  cat /proc/"$meter_pid"/task/*/status | awk '/ctxt_switches/ { n += $2 } END { print n }'
}
# One idle state: wakeups a second and CPU time over idle_seconds.
idle_report() {
  local before before_ns before_sw after after_ns after_sw
  sleep 1  # the state's own drawing is over
  before=$(cpu_seconds) before_ns=$(cpu_ns) before_sw=$(switches)
  sleep "$idle_seconds"
  after=$(cpu_seconds) after_ns=$(cpu_ns) after_sw=$(switches)
  printf '  %-28s %s wakeups/s; %s s utime+stime, %s s on the CPU over %s s\n' "$1:" \
    "$(echo "scale=2; ($after_sw - $before_sw) / $idle_seconds" | bc)" "$(echo "scale=4; $after - $before" | bc)" \
    "$(echo "scale=6; ($after_ns - $before_ns) / 1000000000" | bc)" "$idle_seconds"
}

echo "idle (goal: below 1 wakeup/s and 0.005 CPU-s per 30 s):"
# No factor on file: the port prompt, then the help page before the
# calibration.
rm -f "$work/const.kor"
start_meter --sim open --mute
idle_report "at the port prompt"
xdotool key 1
idle_report "on the help page"
end_meter
# A factor on file: the question; an open circuit then stops the meter at
# the first cycle.
printf '11.48545' >"$work/const.kor"
: >"$trace"
start_meter --sim open --mute
xdotool key 1   # COM1
idle_report "at the calibration question"
xdotool key n   # no calibration: measuring starts, and stops at "Обрыв"
idle_report "stopped"

# Key to frame: F2 and F1 in turn (manual and automatic range) redraw the
# range buttons of the stopped meter. After an open circuit each range key
# also shows its unit for 250 ms before "Обрыв" comes back, so the keys are
# sent further apart than that.
: >"$work/sent.txt"
for n in $(seq "$keys"); do
  key=F2; (( n % 2 == 0 )) && key=F1
  date +%s%N >>"$work/sent.txt"
  xdotool key "$key"
  sleep 0.4
done
xdotool key End
wait "$meter_pid" || true
meter_pid=''

latencies=$(awk '
  NR == FNR { sent[++n] = $1; next }
  { t[++m] = $1; g[m] = $2 }
  END {
    for (k = 1; k <= n; ++k) {
      found = 0
      for (j = 2; j <= m; ++j)
        if (t[j] > sent[k] && g[j] != g[j - 1]) { printf "%.3f\n", (t[j] - sent[k]) / 1e6; found = 1; break }
      if (!found) print "none"
    }
  }' "$work/sent.txt" "$trace")
if grep -q none <<<"$latencies"; then
  echo "some keys showed no frame; trace:" >&2
  cat "$trace" >&2
  exit 1
fi
sorted=$(sort -n <<<"$latencies")
count=$(wc -l <<<"$sorted")
median=$(sed -n "$(( (count + 1) / 2 ))p" <<<"$sorted")
worst=$(tail -1 <<<"$sorted")
echo "key to frame over ${count} keys: median ${median} ms, worst ${worst} ms (goal <= 17 ms)"

if (( calib_runs > 0 )); then
  [[ -x $calib_passes ]] || { echo "no $calib_passes (build it first)" >&2; exit 1; }
  # Each pair at the same time, on processors of their own: what the rest
  # of the machine does falls on both alike.
  : >"$work/pairs.txt"
  for _ in $(seq "$calib_runs"); do
    (cd "$work" && "$calib_passes") >"$work/headless.txt" &
    (cd "$work" && "$calib_passes" --window) >"$work/windowed.txt"
    wait $!
    h=$(awk '{ print $2 }' "$work/headless.txt") w=$(awk '{ print $2 }' "$work/windowed.txt")
    echo "$h $w $(echo "scale=4; $w / $h" | bc)" >>"$work/pairs.txt"
  done
  echo "calibration passes, headless and windowed side by side (${calib_runs} pairs; goal: within 1 %):"
  awk '{ printf "  headless %d, windowed %d: %.4f\n", $1, $2, $3 }' "$work/pairs.txt"
  echo "  median windowed/headless $(sort -n -k3 "$work/pairs.txt" | awk '{ r[NR] = $3 } END { print r[int((NR + 1) / 2)] }')"
fi

#!/usr/bin/env bash
# The real window under a private Xvfb: the CPU time a stopped meter uses
# over 10 s, and the time from a key sent with xdotool to the first frame
# that shows its effect.
#
#   bench/window_perf.sh [path/to/tovraks]    (default: build/tovraks)
#
# IDLE_SECONDS (10) and KEYS (20) change the run; KEEP=1 keeps the work
# directory with the frame trace. Needs Xvfb and xdotool (packages xvfb, xdotool). Goals: idle CPU below
# 0.05 s; key to frame within one frame interval, 17 ms.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tovraks=$(realpath "${1:-$here/build/tovraks}")
idle_seconds=${IDLE_SECONDS:-10}
keys=${KEYS:-20}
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

# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"
unset SDL_VIDEODRIVER WAYLAND_DISPLAY

# A factor on file, so no calibration; an open circuit stops the meter at
# the first cycle.
printf '11.48545' >"$work/const.kor"
trace=$work/frames.txt
(cd "$work" && exec env TOVRAKS_FRAME_TRACE="$trace" "$tovraks" --sim open --mute) \
  >"$work/out.txt" 2>"$work/err.txt" &
meter_pid=$!
window=$(xdotool search --sync --name '^tovraks$' | head -1)
xdotool windowfocus --sync "$window"
xdotool key 1   # COM1
sleep 0.3
xdotool key n   # no calibration: measuring starts, and stops at "Обрыв"
sleep 1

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
before=$(cpu_seconds) before_ns=$(cpu_ns)
sleep "$idle_seconds"
after=$(cpu_seconds) after_ns=$(cpu_ns)
idle=$(echo "scale=4; $after - $before" | bc)
idle_ns=$(echo "scale=6; ($after_ns - $before_ns) / 1000000000" | bc)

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

echo "idle CPU over ${idle_seconds} s, meter stopped: ${idle} s utime+stime, ${idle_ns} s on the CPU (goal < 0.05 s)"
echo "key to frame over ${count} keys: median ${median} ms, worst ${worst} ms (goal <= 17 ms)"

#!/usr/bin/env bash
# The three ways to time the charge side by side, on the pty rig's model
# (tests/ptyline/: the serial library and the kernel's tty layer real, the
# modem lines, TIOCMIWAIT and the PPS source modelled): --timing count (the
# count loop), edges (TIOCMIWAIT) and pps (a bound PPS source's stamps).
#
#   bench/timing_bench.sh [BUILD_DIR]    (default: build; needs root for the rig)
#
# 1. CPU per cycle: the program's user+system time over a run, less that of a
#    run that stops at its first cycle (start-up and end), per counted cycle;
#    100 nF and 10 uF.
# 2. Spread on one processor: the meter pinned to CPU (default 11) alone,
#    then with a CPU hog (stress-ng --cpu 1) pinned to the same one; CV and
#    worst |count - median| of the counted cycles after the first three,
#    and the cycles thrown away as disturbed; 100 nF.
# 3. Resolution through a USB adapter whose status reaches the host every
#    1 ms or 16 ms (an FTDI chip's latency timer, low-latency or default):
#    edges wakes at the status packets (PTYLINE_STATUS_NS), the count loop's
#    every read is one such round trip (PTYLINE_READ_NS); at 100 nF, 1 uF
#    and 10 uF: the median reading in nF (the count loop's through its own
#    factor, trimmed here to 10 uF), and the readings' spread (max - min)
#    over their median. A charge shorter than a packet is not seen at all
#    by edges: an open circuit.
#
# PARTS (default "cpu spread usb") chooses the parts, CPU the processor of
# part 2.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
parts=${PARTS:-cpu spread usb}
cpu=${CPU:-11}
for f in tovraks tests/ptyline/ptyrig tests/ptyline/libptyline.so; do
  [[ -e $build/$f ]] || { echo "no $build/$f (build it first)" >&2; exit 1; }
done
if [[ $parts == *spread* ]] && ! command -v stress-ng >/dev/null; then
  bash "$here/scripts/install-deps.sh" bench >&2 || { echo "stress-ng could not be installed" >&2; exit 1; }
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
for f in const.kor edges.kor pps.kor; do printf '11.48545' >"$work/$f"; done

# meter MODE SECONDS [ENV...]: the meter on the rig in $work for SECONDS of
# measuring; leaves log.csv and cpu (user and system seconds). PIN, when set,
# is the taskset prefix.
meter() {
  local mode=$1 seconds=$2
  shift 2
  local args=(--timing "$mode")
  [[ $mode == pps ]] && args+=(--pps /dev/pps0)
  rm -f "$work/log.csv" "$work/cpu"
  (cd "$work" && ${PIN:-} "$build/tests/ptyline/ptyrig" --preload "$build/tests/ptyline/libptyline.so" -- \
    /usr/bin/env PTYLINE_PPS=/dev/pps0 "$@" /usr/bin/time -o "$work/cpu" -f "%U %S" \
    "$build/tovraks" --headless --mute --com1 '{}' --com2 sim:open --log log.csv "${args[@]}" \
    --keys "1 n +${seconds}s End" >/dev/null 2>"$work/err") ||
    { echo "the meter failed: $(cat "$work/err")" >&2; exit 1; }
}

cpu_s() { awk '{printf "%.4f", $1 + $2}' "$work/cpu"; }

# Counted (ok) cycles of log.csv after the first three: "N CV% WORST MEDIAN MIN MAX DISTURBED".
stats() {
  local dist
  dist=$(awk -F, 'NR > 1 && $8 == "disturbed"' "$work/log.csv" | wc -l)
  awk -F, 'NR > 1 && $8 == "ok" && ++seen > 3 { print $3 }' "$work/log.csv" | sort -n |
    awk -v dist="$dist" '{ c[++n] = $1; s += $1; s2 += $1 * $1 }
      END {
        if (n == 0) { print "0 - - - - - " dist; exit }
        m = s / n; v = s2 / n - m * m; if (v < 0) v = 0
        med = c[int((n + 1) / 2)]; worst = 0
        for (k = 1; k <= n; ++k) { d = c[k] - med; if (d < 0) d = -d; if (d > worst) worst = d }
        printf "%d %.3f %d %d %d %d %d\n", n, 100 * sqrt(v) / m, worst, med, c[1], c[n], dist
      }'
}

cycles() { awk -F, 'NR > 1 && $8 != "disturbed"' "$work/log.csv" | wc -l; }

if [[ $parts == *cpu* ]]; then
  echo "== CPU per cycle (user+system, less a run that stops at its first cycle)"
  printf '%-6s %-5s %8s %10s %14s\n' mode cap cycles cpu_s ms_per_cycle
  for cap in 100n 10u; do
    for mode in count edges pps; do
      meter "$mode" 0 PTYLINE_PROBE=open
      base=$(cpu_s)
      [[ $cap == 100n ]] && seconds=3 || seconds=6
      meter "$mode" "$seconds" PTYLINE_PROBE=$cap
      n=$(cycles)
      printf '%-6s %-5s %8d %10s %14s\n' "$mode" "$cap" "$n" "$(cpu_s)" \
        "$(awk -v t="$(cpu_s)" -v b="$base" -v n="$n" 'BEGIN { printf "%.4f", 1000 * (t - b) / n }')"
    done
  done
fi

if [[ $parts == *spread* ]]; then
  echo "== Spread at 100 nF, the meter on processor $cpu, alone and with a hog on it"
  printf '%-6s %-5s %7s %8s %6s %7s %10s\n' mode load counted cv% worst median disturbed
  for load in idle hog; do
    for mode in count edges pps; do
      if [[ $load == hog ]]; then
        taskset -c "$cpu" stress-ng --cpu 1 --timeout 20s --quiet &
        hog_pid=$!
        sleep 1
      fi
      PIN="taskset -c $cpu" meter "$mode" 4 PTYLINE_PROBE=100n
      stop_hog
      read -r n cv worst med _ _ dist <<<"$(stats)"
      printf '%-6s %-5s %7s %8s %6s %7s %10s\n' "$mode" "$load" "$n" "$cv" "$worst" "$med" "$dist"
    done
  done
fi

if [[ $parts == *usb* ]]; then
  echo "== Through a USB adapter's status packets: median reading and spread (max - min) over it"
  printf '%-6s %-9s %-5s %7s %12s %10s\n' mode interval cap counted median_nF spread%
  for interval in 1000000 16000000; do
    # The count loop's factor on this adapter: counts per nF at 10 uF.
    meter count 3 PTYLINE_PROBE=10u PTYLINE_READ_NS=$interval
    read -r _ _ _ med10 _ _ _ <<<"$(stats)"
    factor=$(awk -v m="$med10" 'BEGIN { printf "%.6f", m / 10000 }')
    for cap in 100n 1u 10u; do
      for mode in count edges; do
        [[ $cap == 10u ]] && seconds=4 || seconds=2
        adapter=PTYLINE_STATUS_NS=$interval
        [[ $mode == count ]] && adapter=PTYLINE_READ_NS=$interval
        meter "$mode" "$seconds" PTYLINE_PROBE=$cap "$adapter"
        read -r n _ _ med lo hi _ <<<"$(stats)"
        f=11.48545
        [[ $mode == count ]] && f=$factor
        printf '%-6s %-9s %-5s %7s %12s %10s\n' "$mode" "$((interval / 1000000)) ms" "$cap" "$n" \
          "$(awk -v m="$med" -v f="$f" 'BEGIN { if (m == "-") print "-"; else printf "%.1f", m / f }')" \
          "$(awk -v lo="$lo" -v hi="$hi" -v m="$med" 'BEGIN { if (m == "-" || m == 0) print "-"; else printf "%.1f", 100 * (hi - lo) / m }')"
      done
    done
  done
fi

#!/usr/bin/env bash
# How steady the count is on the real clock: 1,000 measuring cycles of a
# simulated 100 nF, headless, without and with --realtime; for each the
# coefficient of variation of the per-cycle count and the worst outlier
# (largest |count - median|).
#
#   bench/count_spread.sh [path/to/tovraks]    (default: build/tovraks)
#
# The simulated probe on the real clock paces every read to its modelled
# cost; a read held up by more than 50 us (the process was preempted) loses
# that time, so the count comes out short, as on a real port.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tovraks=$(realpath "${1:-$here/build/tovraks}")
cycles=${CYCLES:-1000}
seconds=${SECONDS_MEASURING:-5}
[[ -x $tovraks ]] || { echo "no program at $tovraks (build it first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '11.48545' >"$work/const.kor"  # a factor on file: no calibration

# run NAME [options...]: measures for $seconds s and prints the figures of
# cycles 2 .. cycles+1 (the first starts from an uncharged capacitor).
run() {
  local name=$1
  shift
  (cd "$work" && "$tovraks" --headless --sim 100n --mute --log "$name.csv" \
    --keys "1 n +${seconds}s End" "$@") 2>"$work/$name.err" || {
    echo "$name: tovraks failed: $(cat "$work/$name.err")" >&2
    return 1
  }
  sed 's/^/  /' "$work/$name.err"
  awk -F, -v want="$cycles" 'NR > 2 && n < want { print $3; ++n }' "$work/$name.csv" >"$work/$name.counts"
  local n median
  n=$(wc -l <"$work/$name.counts")
  if (( n < cycles )); then
    echo "$name: only $n cycles ran; raise SECONDS_MEASURING" >&2
    return 1
  fi
  median=$(sort -n "$work/$name.counts" | awk '{ c[NR] = $1 } END { print NR % 2 ? c[(NR + 1) / 2] : (c[NR / 2] + c[NR / 2 + 1]) / 2 }')
  awk -v name="$name" -v median="$median" '
    { n++; sum += $1; sq += $1 * $1
      d = $1 - median; if (d < 0) d = -d
      if (d > worst) { worst = d; at = $1 }
      if (d > median / 100) ++off }
    END {
      mean = sum / n
      sd = sqrt((sq - n * mean * mean) / (n - 1))
      printf "%-9s %d cycles: mean %.2f, median %g, CV %.3f %%, worst outlier %g (count %g), %d cycles off the median by more than 1 %%\n",
             name, n, mean, median, 100 * sd / mean, worst, at, off
    }' "$work/$name.counts"
}

run plain
run realtime --realtime

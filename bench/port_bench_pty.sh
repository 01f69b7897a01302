#!/usr/bin/env bash
# The device benchmarks of port_bench on a pseudo-terminal standing in for a
# serial port wired RTS to DCD: the serial library and the kernel's tty layer
# are real, only the modem lines come from the ptyline library (each status
# read still makes its ioctl on the pty). ptyrig runs the benchmark in a
# private mount namespace with the pty under a virtual console's name, so
# no real serial device is opened; it needs root (or CAP_SYS_ADMIN) and
# says why it skips otherwise.
#
#   bench/port_bench_pty.sh [BUILD_DIR] [benchmark options...]   (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
shift || true
for f in bench/port_bench tests/ptyline/ptyrig tests/ptyline/libptyline.so; do
  [[ -e $build/$f ]] || { echo "no $build/$f (build it first)" >&2; exit 1; }
done

export PTYLINE_PROBE=wire
exec "$build/tests/ptyline/ptyrig" --preload "$build/tests/ptyline/libptyline.so" -- \
  sh -c 'TOVRAKS_BENCH_DEVICE=$PTYRIG_NODE exec "$0" --benchmark_filter=Device "$@"' \
  "$build/bench/port_bench" "$@"

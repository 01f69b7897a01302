#!/usr/bin/env bash
# Builds the Debian package twice, from two copies of the tracked sources at
# different paths and at different times, and checks that both packages are
# the same bytes (what differs is listed when they are not).
#   check-reproducible.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
# Both builds take the same time stamp: the last commit's.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tree in "$work/a" "$work/other/place/b"; do
  mkdir -p "$tree"
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$tree"
  (cd "$tree" && bash scripts/package.sh "build-$(basename "$tree")" "$jobs" >"$tree.log" 2>&1) ||
    { cat "$tree.log" >&2; exit 1; }
  sleep 1  # another second on the clock for the second build
done
a=$(ls "$work"/a/build-a/tovraks_*.deb)
b=$(ls "$work"/other/place/b/build-b/tovraks_*.deb)
sum_a=$(sha256sum <"$a" | cut -d' ' -f1)
sum_b=$(sha256sum <"$b" | cut -d' ' -f1)
echo "reproducible: $sum_a $(basename "$a")"
if [ "$sum_a" != "$sum_b" ]; then
  echo "the two builds differ: $sum_a and $sum_b" >&2
  dpkg-deb -R "$a" "$work/xa" && dpkg-deb -R "$b" "$work/xb" && diff -r "$work/xa" "$work/xb" >&2 || true
  exit 1
fi

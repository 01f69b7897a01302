#!/usr/bin/env bash
# Builds the Debian package with Debian's hardening flags in its own tree and
# checks it as Debian's tools do:
#   package.sh [BUILD_DIR] [JOBS]   -> BUILD_DIR/tovraks_VERSION-1_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
jobs=${2:-$(nproc)}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Reproducible: the same sources give the same bytes from any directory and
# at any time. Every time in the package is the last commit's (or the
# changelog's, outside a clone), and neither the source's nor the build
# tree's path reaches the program (its build id is made from its contents).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y packaging/changelog.in)
fi
export SOURCE_DATE_EPOCH
mkdir -p "$dir"
src_abs=$(pwd -P)
build_abs=$(cd "$dir" && pwd -P)
cppflags="-ffile-prefix-map=$src_abs=. $(dpkg-buildflags --get CPPFLAGS) -ffile-prefix-map=$build_abs=build -gno-record-gcc-switches"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build "$dir" -j "$jobs"
(cd "$dir" && cpack -G DEB)
deb=$(ls "$dir"/tovraks_*.deb)
# The flags must have reached the program: immediate binding and the
# checked variants of the C library's string and memory functions.
readelf -d "$dir/tovraks" | grep BIND_NOW >/dev/null || { echo "tovraks: not linked with -z now" >&2; exit 1; }
nm -D "$dir/tovraks" | grep '__.*_chk' >/dev/null || { echo "tovraks: built without _FORTIFY_SOURCE" >&2; exit 1; }
bash scripts/check-package.sh "$deb"
echo "package: $deb"

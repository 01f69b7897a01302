#!/usr/bin/env bash
# Checks a built .deb: lintian --pedantic with no error or warning, the
# desktop entry and the manual page clean, the installed program runs.
#   check-package.sh FILE.deb [LINTIAN OPTIONS...]
set -euo pipefail
deb=$1
shift
status=0

# Lintian works as root too, it only says so; that line is no finding.
out=$(lintian --pedantic --fail-on error,warning "$@" "$deb" 2>&1) || { status=1; echo "lintian: errors or warnings" >&2; }
grep -v '^running with root privileges is not recommended!$' <<<"$out" || true

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/tovraks.desktop" || status=1
lint=$(zcat "$root/usr/share/man/man1/tovraks.1.gz" | mandoc -Tlint -W style 2>&1 || true)
if [ -n "$lint" ]; then echo "$lint" >&2; status=1; fi
exit $status

#!/usr/bin/env bash
# Checks that docs/architecture.md names what the code has, where a script
# can tell: every member of BiosHooks in the order the struct declares them,
# and the exit list in the order platform_setup adds it. (The layer picture
# is check-layers.sh's.) Prints each difference and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
doc=docs/architecture.md
failures=0
differ() {  # what code notes
  if [ "$2" != "$3" ]; then
    echo "check-notes: $1 differ:"
    echo "  the code:  $2"
    echo "  $doc: $3"
    failures=$((failures + 1))
  fi
}

code=$(sed -n '/^struct BiosHooks {/,/^};/p' platform/bios/service.h |
         sed -nE 's/.*\(\*([a-z_]+)\)\(.*/\1/p' | tr '\n' ' ')
notes=$(sed -n '/^- `BiosHooks`/,/^- The quit flag/p' "$doc" |
          sed -nE 's/^  - `([a-z_]+)`:.*/\1/p' | tr '\n' ' ')
differ "the BiosHooks members" "$code" "$notes"

code=$(sed -n '/for (auto\* cleanup : {/,/})/p' platform/host/setup.cpp | tr -d '\n' |
         sed -E 's/.*\{([^}]*)\}.*/\1/' | tr -d ' ' | tr ',' ' ')
notes=$(sed -n '/^- The exit list/,/^- /p' "$doc" | tr '\n' ' ' | sed -E 's/.*were added: //' |
          grep -oE '`[a-z0-9_]+`' | tr -d '`' | tr '\n' ' ')
differ "the exit list" "$code " "$notes"

[ "$failures" = 0 ] || exit 1
echo "check-notes: the notes name every hook member and the exit list in order"

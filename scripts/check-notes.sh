#!/usr/bin/env bash
# Checks that docs/architecture.md names what the code has, where a script
# can tell: every member of BiosHooks and LifecycleHooks in the order the
# structs declare them, and the exit list in the order platform_setup adds it. (The layer picture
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

hooks() {  # STRUCT HEADER: its members in the code and in the notes' list
  code=$(sed -n "/^struct $1 {/,/^};/p" "$2" |
           sed -nE 's/.*\(\*([a-z_]+)\)\(.*/\1/p' | tr '\n' ' ')
  # The list runs from the struct's bullet to the next top-level one.
  notes=$(sed -n "/^- \`$1\`/,/^- [^\`]*\`[A-Za-z]/p" "$doc" | sed '1!{/^- /d}' |
            sed -nE 's/^  - `([a-z_]+)`:.*/\1/p' | tr '\n' ' ')
  differ "the $1 members" "$code" "$notes"
}
hooks BiosHooks platform/bios/service.h
hooks LifecycleHooks platform/lifecycle/lifecycle.h

code=$(sed -n '/for (auto\* cleanup :/,/})/p' platform/host/setup.cpp | tr -d '\n' |
         sed -E 's/.*\{([^}]*)\}.*/\1/' | tr -d ' ' | tr ',' ' ')
notes=$(sed -n '/^- The exit list/,/^- /p' "$doc" | tr '\n' ' ' | sed -E 's/.*were added: //' |
          grep -oE '`[a-z0-9_]+`' | tr -d '`' | tr '\n' ' ')
differ "the exit list" "$code " "$notes"

[ "$failures" = 0 ] || exit 1
echo "check-notes: the notes name every hook member and the exit list in order"

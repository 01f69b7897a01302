#!/usr/bin/env bash
# Checks that docs/architecture.md and the README's Layout table name what
# the code has, where a script can tell: every member of BiosHooks and
# LifecycleHooks in the order the structs declare them, the exit list in the
# order platform_setup adds it, the platform headers the instrument includes,
# the names the threads are given, every folder of layers.txt (and no
# folder that is not there) in the README's Layout table, and that every
# relative link of the README and docs/ leads to a file. (The layer picture
# is check-layers.sh's.) Prints each difference and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
doc=docs/architecture.md
failures=0
differ() {  # what code notes [notes_file]
  if [ "$2" != "$3" ]; then
    echo "check-notes: $1 differ:"
    echo "  the code:  $2"
    echo "  ${4:-$doc}: $3"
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

# The platform headers the instrument (meter, calib, screen, state) includes,
# and those its paragraph names.
code=$(grep -rhoE '#include "platform/[^"]+"' meter calib screen state | sed -E 's/.*"(.*)"/\1/' | sort -u | tr '\n' ' ')
notes=$(sed -n '/^The instrument (left:/,/^$/p' "$doc" | grep -oE '`platform/[^`]+[.]h`' | tr -d '`' | sort -u |
          tr '\n' ' ')
differ "the instrument's platform headers" "$code" "$notes"

# The names the threads are given, and those the notes list.
code=$(grep -rhoE '"tovraks-[a-z0-9]+"' platform | tr -d '"' | sort -u | tr '\n' ' ')
notes=$(sed -n '/^`run_hosted`/,/^## /p' "$doc" | grep -oE '`tovraks-[a-z0-9]+`' | tr -d '`' | sort -u | tr '\n' ' ')
differ "the threads' names" "$code" "$notes"

# The README's Layout table: a row for every layer's folder, and no row for
# a folder that is not there.
readme=README.md
rows=$(sed -n '/^## Layout/,/^## /p' "$readme" | sed -nE 's/^\| `([^`]+)\/` \|.*/\1/p')
code=$(awk '$1 == "layer" {print $2}' layers.txt | sort | tr '\n' ' ')
notes=$(for r in $rows; do if grep -qE "^layer +$r " layers.txt; then echo "$r"; fi; done | sort | tr '\n' ' ')
differ "the layers in $readme's Layout table" "$code" "$notes" "$readme"
for r in $rows; do
  [ -d "$r" ] || { echo "check-notes: $readme's Layout table names $r/, which is not there"; failures=$((failures + 1)); }
done

# Every relative link of the README and of the notes in docs/ leads to a
# file that is there.
for f in "$readme" docs/*.md; do
  while read -r target; do
    [ -e "$(dirname "$f")/${target%%#*}" ] ||
      { echo "check-notes: $f links to $target, which is not there"; failures=$((failures + 1)); }
  done < <(grep -oE '\]\([^)#:]+(#[^)]*)?\)' "$f" | sed -E 's/^\]\(//; s/\)$//' || true)
done

[ "$failures" = 0 ] || exit 1
echo "check-notes: the notes name every hook member, the exit list, the instrument's headers, the threads, the layers and the links as the code has them"

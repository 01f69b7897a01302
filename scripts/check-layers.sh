#!/usr/bin/env bash
# Checks that every arrow between the layers points down, against the one
# table of them, layers.txt (which CMake links by too), in six ways:
#  1. include lines, in every file of a layer at any depth, a relative one
#     taken where the compiler finds it: a file includes headers of its own
#     layer and of the layers its row names, nothing else;
#  2. the built objects' symbols (nm): whatever a layer's objects call or
#     read that another layer's objects define must come from a layer its row
#     names, the file that uses it must include a header of that layer (a
#     lower layer's header implemented higher up shows as a wrong arrow), and
#     a public header of that layer must declare it (a function only its
#     private/ headers declare is not another layer's, however declared);
#     no strong symbol is defined in two layers;
#  3. the build's target graph (cmake --graphviz): each layer's library links
#     exactly the layers of its row;
#  4. the layer picture in docs/architecture.md draws exactly these arrows;
#  5. a layer's private/ headers are included by its own files only (and by
#     tests/ and bench/, which stand above);
#  6. each third-party library is used (its headers included, its symbols
#     referenced in the built objects) only by the files that wrap it
#     (layers.txt's wraps rows); a header or symbol that is neither a wrapped
#     library's nor the C library's, the kernel's or the C++ standard
#     library's is refused wherever it appears.
# Usage: scripts/check-layers.sh [--no-graph] [BUILD_DIR] (default build; it
# must be built). --no-graph leaves out 3, which configures the tree again (as
# the tests run it, beside other tests). --picture prints the picture's
# mermaid block from the table and exits. Prints every wrong arrow and exits
# 1 when there is one.
set -euo pipefail
graph=1
case "${1:-}" in
  --no-graph) graph=0; shift ;;
  --picture) picture=1; shift ;;
esac
cd "$(dirname "$0")/.."
table=layers.txt

declare -A target_of layer_of_target allowed
layer_order=()
while read -r kind layer target uses; do
  [ "$kind" = layer ] || continue
  target_of[$layer]=$target
  layer_of_target[$target]=$layer
  allowed[$layer]=" ${uses/-/} "
  layer_order+=("$layer")
done <"$table"
wrapped=$(awk '$1 == "wraps" {print $2, $3, $4, $5}' "$table")

if [ "${picture:-0}" = 1 ]; then
  echo '```mermaid'
  echo 'graph TD'
  for layer in "${layer_order[@]}"; do echo "  ${target_of[$layer]}[\"$layer/ (${target_of[$layer]})\"]"; done
  for layer in "${layer_order[@]}"; do
    for to in ${allowed[$layer]}; do echo "  ${target_of[$layer]} --> ${target_of[$to]}"; done
  done
  echo '```'
  exit 0
fi
build=$(realpath "${1:-build}")

failures=0
fail() {
  echo "check-layers: $*"
  failures=$((failures + 1))
}

# The layer a path (source file or include) belongs to; empty for none.
layer_of() {
  case $1 in
    platform/*/*) local p=${1#platform/}; echo "platform/${p%%/*}" ;;
    tests/* | bench/*) echo "${1%%/*}" ;;
    */*) echo "${1%%/*}" ;;
  esac
}

# A layer's own files at every depth, NUL-separated.
layer_files() {
  find "$1" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 2>/dev/null || true
}

may_use() {  # from to
  [ "$1" = "$2" ] || [[ ${allowed[$1]} == *" $2 "* ]]
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# ---- 1. include lines --------------------------------------------------------
# reaches[FILE]: the layers FILE includes a header of, directly or through a
# header of its own layer.
declare -A reaches own_headers
for layer in "${!target_of[@]}"; do
  while IFS=: read -r file _ line; do
    header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
    # The compiler looks beside the including file first.
    at=$header
    if [ -f "$(dirname "$file")/$header" ]; then
      at=$(realpath -m --relative-to=. "$(dirname "$file")/$header")
    fi
    shown="\"$header\""
    [ "$at" = "$header" ] || shown="\"$header\" ($at)"
    to=$(layer_of "$at")
    if [ -z "$to" ] || { [ -z "${target_of[$to]:-}" ] && [ "$to" != tests ] && [ "$to" != bench ]; }; then
      fail "$file includes $shown, which is in no layer"
    elif ! may_use "$layer" "$to"; then
      fail "$file includes $shown: $layer may not use $to"
    elif [[ $at == "$to"/private/* ]] && [ "$to" != "$layer" ]; then
      fail "$file includes $shown: it is private to $to"
    fi
    reaches[$file]="${reaches[$file]:- } $to "
    [ "$to" = "$layer" ] && own_headers[$file]="${own_headers[$file]:-} $at"
  done < <(layer_files "$layer" | xargs -0 -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' /dev/null)
done
for _ in 1 2 3; do  # headers of a layer include each other only a few deep
  for file in "${!own_headers[@]}"; do
    for header in ${own_headers[$file]}; do
      reaches[$file]="${reaches[$file]} ${reaches[$header]:-}"
    done
  done
done

# ---- 2. symbols of the built objects -----------------------------------------
# One line per symbol: D LAYER SOURCE SYMBOL for a strong definition (inline
# functions and templates are weak: every user has its own copy), W ... for a
# weak one (a class's typeinfo, which the sanitizers' checks use), U ... for a
# use, A ... for either. The program's objects are app/'s; each library's are
# its folder's. Generated sources (rpcgen's) define for their layer; only the
# folder's own sources count as users.
symbols=$tmp/symbols
: >"$symbols"
for layer in "${!target_of[@]}"; do
  dir=$build/$layer/CMakeFiles/${target_of[$layer]}.dir
  found=0
  while IFS= read -r -d '' obj; do
    src=${obj#"$dir"/}
    src=$layer/${src%.o}
    own=1
    [ -f "$src" ] || own=0  # generated, or left over from a source since moved
    found=1
    nm -g "$obj" 2>/dev/null |
      awk -v l="$layer" -v s="$src" -v own="$own" '
        NF == 3 && $2 ~ /^[TDBR]$/ {print "D", l, s, $3}
        NF == 3 && $2 ~ /^[VWu]$/ {print "W", l, s, $3}
        own && $1 == "U" {print "U", l, s, $2}
        own && NF >= 2 {print "A", l, s, $NF}' >>"$symbols"
  done < <(find "$dir" -name '*.o' -print0 2>/dev/null)
  [ "$found" = 1 ] || fail "no built objects of $layer under $build (build the tree first)"
done
declare -A defined_in
while read -r kind layer _ sym; do
  [ "$kind" = D ] || continue
  if [ -n "${defined_in[$sym]:-}" ] && [ "${defined_in[$sym]}" != "$layer" ]; then
    fail "$(c++filt "$sym") is defined in ${defined_in[$sym]} and in $layer"
  fi
  defined_in[$sym]=$layer
done <"$symbols"

# The names a layer's public headers declare (what its include root shows),
# comments left out: "LAYER NAME" lines.
public_names=$tmp/public_names
for layer in "${!target_of[@]}"; do
  find "$layer" -maxdepth 1 -name '*.h' -print0 | xargs -0 -r cat |
    sed -e 's://.*$::' | tr -s '[:space:]' ' ' | sed -e 's:/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/::g' |
    grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u | sed "s|^|$layer |"
done >"$public_names"
declare -A declared
while read -r layer name; do declared[$layer $name]=1; done <"$public_names"

# Uses across layers: "SRC LAYER TO SYMBOL" once each, then their names.
crossing=$tmp/crossing
declare -A reported
while read -r kind layer src sym; do
  [ "$kind" = U ] || continue
  to=${defined_in[$sym]:-}
  [ -n "$to" ] && [ "$to" != "$layer" ] && [ -z "${reported[$src $sym]:-}" ] || continue
  reported[$src $sym]=1
  echo "$src $layer $to $sym"
done <"$symbols" >"$crossing"
# The name a demangled symbol is declared by: a function's or variable's own,
# without its class, namespace, template arguments or return type.
cut -d' ' -f4 "$crossing" | c++filt |
  sed -E -e 's/^(vtable|typeinfo|typeinfo name|VTT|guard variable) for //' -e 's/\(.*$//' \
         -e 's/\[abi:[^]]*\]//g' -e ':a' -e 's/<[^<>]*>//g' -e 'ta' -e 's/.* //' -e 's/.*:://' >"$tmp/names"
while read -r src layer to sym name; do
  if ! may_use "$layer" "$to"; then
    fail "$src uses $(c++filt "$sym") of $to"
  elif [[ ${reaches[$src]:-} != *" $to "* ]]; then
    fail "$src uses $(c++filt "$sym") of $to but includes no header of $to: its declaration is in another folder"
  elif [ -z "${declared[$to $name]:-}" ]; then
    fail "$src uses $(c++filt "$sym") of $to, which no public header of $to declares: it is $to's own"
  fi
done < <(paste -d' ' "$crossing" "$tmp/names")

# ---- 6. third-party libraries, per file -----------------------------------------
# Each wrapped library's headers and symbols belong to the files that wrap it
# (layers.txt); what no row wraps must be the system's.
angled=$tmp/angled
for layer in "${!target_of[@]}"; do
  layer_files "$layer" | xargs -0 -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' /dev/null |
    sed -E 's/^([^:]+):[0-9]+:.*<([^>]+)>.*/\1 \2/' >>"$angled"
done
owner_regex() {  # globs: one anchored regex
  local g=${1//./[.]}
  echo "^${g//\*/[^/]*}\$"
}
while read -r lib header_re symbol_re owner; do
  owner_re=$(owner_regex "$owner")
  while read -r file header; do
    fail "$file includes <$header>: $lib belongs to $owner"
  done < <(awk -v re="$header_re" -v own="$owner_re" '$2 ~ re && $1 !~ own' "$angled")
  while read -r src sym; do
    fail "$src uses $(c++filt "${sym#DW.ref.}") of $lib, which belongs to $owner"
  done < <(awk -v re="$symbol_re" -v own="$owner_re" \
             '$1 == "A" && $4 ~ re && $3 !~ own && !seen[$3]++ {print $3, $4}' "$symbols")
done <<<"$wrapped"

# The system's headers: the files of the C library's, the kernel's, the C++
# standard library's and the compiler's own Debian packages, as includes name
# them.
cxx_dir=$(ls -d /usr/include/c++/*/ | sort -V | tail -1)
gcc_dir=$(gcc -print-file-name=include)
system_packages=$(dpkg -S /usr/include/stdio.h /usr/include/linux/types.h "${cxx_dir}vector" "$gcc_dir/stddef.h" |
                    cut -d: -f1 | sort -u)
# shellcheck disable=SC2086
dpkg -L $system_packages | grep -E '^/usr/(include|lib/gcc)/.*[^/]$' |
  sed -E -e 's:^/usr/include/x86_64-linux-gnu/c\+\+/[^/]+/::' -e 's:^/usr/include/c\+\+/[^/]+/::' \
         -e 's:^/usr/include/x86_64-linux-gnu/::' -e 's:^/usr/include/::' -e 's:^/usr/lib/gcc/[^/]+/[^/]+/include/::' |
  sort -u >"$tmp/system_headers"
# The system's symbols: what its shared libraries (and the compiler's static
# helpers and sanitizer runtimes) define.
{
  for lib in libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 ld-linux-x86-64.so.2; do
    path=$(gcc -print-file-name="$lib")
    [ -f "$path" ] || path=/lib/x86_64-linux-gnu/$lib
    nm -D --defined-only "$path" 2>/dev/null | awk '{print $NF}' | sed 's/@.*//'
  done
  nm --defined-only "$(gcc -print-libgcc-file-name)" 2>/dev/null | awk 'NF == 3 {print $3}'
} | sort -u >"$tmp/system_symbols"
wrapped_headers=$(awk '{print $2}' <<<"$wrapped" | paste -sd'|')
wrapped_symbols=$(awk '{print $3}' <<<"$wrapped" | paste -sd'|')
while read -r file header; do
  fail "$file includes <$header>, which no row of $table wraps and the system does not have"
done < <(awk -v re="$wrapped_headers" 'NR == FNR {sys[$1] = 1; next} !($2 in sys) && $2 !~ re' \
           "$tmp/system_headers" "$angled")
while read -r src sym; do
  fail "$src uses $(c++filt "$sym") of a library no row of $table wraps"
done < <(awk -v re="$wrapped_symbols" '
           FNR == 1 {pass++}
           pass == 1 {known[$1] = 1; next}
           pass == 2 {if ($1 == "D" || $1 == "W") known[$4] = 1; next}
           $1 == "U" && !($4 in known) && $4 !~ re && !seen[$3 " " $4]++ &&
             $4 !~ /^(__(asan|lsan|ubsan|tsan|sanitizer|gcov)_|_GLOBAL_OFFSET_TABLE_$|__dso_handle$)/ {print $3, $4}' \
           "$tmp/system_symbols" "$symbols" "$symbols")

# Library-to-library edges ("FROM TO" lines on stdin), as WHERE shows them:
# each must be an allowed arrow, and every allowed arrow must be among them.
same_arrows() {  # where
  local where=$1 from to f t
  declare -A seen=()
  while read -r from to; do
    f=${layer_of_target[$from]:-}
    t=${layer_of_target[$to]:-}
    [ -n "$f" ] && [ -n "$t" ] || continue  # tests, bench, system libraries
    seen[$f $t]=1
    may_use "$f" "$t" || fail "$where: $from -> $to, but $f may not use $t"
  done
  for f in "${!target_of[@]}"; do
    for t in ${allowed[$f]}; do
      [ -n "${seen[$f $t]:-}" ] || fail "$where: no ${target_of[$f]} -> ${target_of[$t]}, though $f uses $t"
    done
  done
}

# ---- 3. the build's target graph ----------------------------------------------
if [ "$graph" = 0 ]; then
  :
elif cmake --graphviz="$tmp/graph.dot" "$build" >/dev/null 2>&1 && [ -f "$tmp/graph.dot" ]; then
  same_arrows "the build's links" < <(sed -nE 's|.*// ([^ ]+) -> ([^ ]+)$|\1 \2|p' "$tmp/graph.dot")
else
  fail "cmake --graphviz found no build tree in $build"
fi

# ---- 4. the picture in docs/architecture.md ------------------------------------
doc=docs/architecture.md
same_arrows "the picture in $doc (scripts/check-layers.sh --picture draws it)" \
  < <(sed -nE 's/^[[:space:]]*([A-Za-z0-9_]+) --> ([A-Za-z0-9_]+)[[:space:]]*$/\1 \2/p' "$doc")

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures wrong arrow(s); the allowed ones are the rows of $table"
  exit 1
fi
echo "check-layers: every arrow points down (${#target_of[@]} layers)"

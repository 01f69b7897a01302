#!/usr/bin/env bash
# Checks that every arrow between the layers points down, four ways:
#  1. include lines: a file includes headers of its own layer and of the
#     layers its row below names, nothing else;
#  2. the built objects' symbols (nm): whatever a layer's objects call or
#     read that another layer's objects define must come from a layer its row
#     names, and the file that uses it must include a header of that layer
#     (a lower layer's header implemented higher up shows as a wrong arrow);
#     no strong symbol is defined in two layers;
#  3. the build's target graph (cmake --graphviz): each layer's library links
#     exactly the layers of its row;
#  4. the layer picture in docs/architecture.md draws exactly these arrows;
#  5. a layer's private/ headers are included by its own files only (and by
#     tests/ and bench/, which stand above);
#  6. each third-party library is used (its headers included, its symbols
#     referenced in the built objects) only by the files that wrap it.
# Usage: scripts/check-layers.sh [--no-graph] [BUILD_DIR] (default build; it
# must be built). --no-graph leaves out 3, which configures the tree again (as
# the tests run it, beside other tests). Prints every wrong arrow and exits 1
# when there is one.
set -euo pipefail
graph=1
if [ "${1:-}" = --no-graph ]; then
  graph=0
  shift
fi
build=$(realpath "${1:-build}")
cd "$(dirname "$0")/.."

# The allowed arrows: layer (folder), its library, the layers it may use.
# tests/, bench/ and tools/ stand above all and may use any layer; no layer
# uses them.
layers=$(cat <<'EOF'
app                  tovraks              room meter calib screen platform/host platform/serial platform/output platform/lifecycle
room                 logic_room           meter calib state platform/mailbox platform/scpi platform/web platform/automation
meter                logic_meter          calib screen state platform/automation platform/serial platform/bios platform/graphics platform/lifecycle
calib                logic_calib          screen state platform/bios platform/graphics platform/output platform/lifecycle
screen               logic_screen         state platform/bios platform/graphics
state                logic_state          -
platform/host        platform_host        platform/automation platform/mailbox platform/scpi platform/web platform/vxi11 platform/discovery platform/net platform/sdl platform/serial platform/bios platform/graphics platform/output platform/lifecycle
platform/scpi        platform_scpi        platform/mailbox platform/net platform/automation platform/bios
platform/web         platform_web         platform/net platform/mailbox platform/automation platform/bios platform/graphics
platform/vxi11       platform_vxi11       platform/net platform/scpi platform/mailbox
platform/mailbox     platform_mailbox     platform/automation platform/bios platform/graphics
platform/net         platform_net         -
platform/discovery   platform_discovery   -
platform/automation  platform_automation  platform/bios platform/graphics platform/output
platform/sdl         platform_sdl         platform/bios platform/graphics platform/output platform/lifecycle
platform/serial      platform_serial      platform/bios platform/lifecycle
platform/graphics    platform_graphics    platform/output
platform/bios        platform_bios        platform/lifecycle
platform/output      platform_output      -
platform/lifecycle   platform_lifecycle   -
EOF
)

declare -A target_of layer_of_target allowed
while read -r layer target uses; do
  target_of[$layer]=$target
  layer_of_target[$target]=$layer
  allowed[$layer]=" ${uses/-/} "
done <<<"$layers"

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

# A layer's own files, NUL-separated: its folder's and its private/ folder's.
layer_files() {
  find "$1" "$1/private" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null || true
}

may_use() {  # from to
  [ "$1" = "$2" ] || [[ ${allowed[$1]} == *" $2 "* ]]
}

# ---- 1. include lines --------------------------------------------------------
# reaches[FILE]: the layers FILE includes a header of, directly or through a
# header of its own layer.
declare -A reaches own_headers
for layer in "${!target_of[@]}"; do
  while IFS=: read -r file _ line; do
    header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
    to=$(layer_of "$header")
    if [ -z "$to" ] || { [ -z "${target_of[$to]:-}" ] && [ "$to" != tests ] && [ "$to" != bench ]; }; then
      fail "$file includes \"$header\", which is in no layer"
    elif ! may_use "$layer" "$to"; then
      fail "$file includes \"$header\": $layer may not use $to"
    elif [[ $header == "$to"/private/* ]] && [ "$to" != "$layer" ]; then
      fail "$file includes \"$header\": it is private to $to"
    fi
    reaches[$file]="${reaches[$file]:- } $to "
    [ "$to" = "$layer" ] && own_headers[$file]="${own_headers[$file]:-} $header"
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
# functions and templates are weak: every user has its own copy), U ... for a
# use. The program's objects are app/'s; each library's are its folder's;
# only those of the folder's own sources count.
symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
for layer in "${!target_of[@]}"; do
  dir=$build/$layer/CMakeFiles/${target_of[$layer]}.dir
  found=0
  while IFS= read -r -d '' obj; do
    src=${obj#"$dir"/}
    src=$layer/${src%.o}
    [ -f "$src" ] || continue  # generated, or left over from a source since moved
    found=1
    nm -g "$obj" 2>/dev/null |
      awk -v l="$layer" -v s="$src" 'NF == 3 && $2 ~ /^[TDBR]$/ {print "D", l, s, $3}
                                     $1 == "U" {print "U", l, s, $2}
                                     NF >= 2 {print "A", l, s, $NF}' >>"$symbols"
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
declare -A reported
while read -r kind layer src sym; do
  [ "$kind" = U ] || continue
  to=${defined_in[$sym]:-}
  [ -n "$to" ] && [ "$to" != "$layer" ] && [ -z "${reported[$src $sym]:-}" ] || continue
  reported[$src $sym]=1
  if ! may_use "$layer" "$to"; then
    fail "$src uses $(c++filt "$sym") of $to"
  elif [ -f "$src" ] && [[ ${reaches[$src]:-} != *" $to "* ]]; then
    fail "$src uses $(c++filt "$sym") of $to but includes no header of $to: its declaration is in another folder"
  fi
done <"$symbols"

# ---- 6. third-party libraries, per file -----------------------------------------
# Each library the layers use, the headers and symbols that are its (regexes;
# symbols as the objects name them, so C++ namespaces in mangled form), and
# the files that wrap it: no other file of a layer includes those headers or
# references those symbols.
wrapped=$(cat <<'EOF'
SDL2           ^SDL                  ^SDL_         platform/sdl/*
X11            ^X11/                 ^X[A-Z]       platform/sdl/*
ALSA           ^alsa/                ^snd_         platform/sdl/*
libserialport  ^libserialport[.]h$   ^sp_          platform/serial/libserialport_ops.cpp
libpng         ^(png|pngconf)[.]h$   ^png_         platform/graphics/png_memory.cpp
CLI11          ^CLI/                 3CLI[0-9]     app/options.cpp
libmicrohttpd  ^microhttpd[.]h$      ^MHD_         platform/web/server.cpp
zlib           ^zlib[.]h$            ^(deflate|inflate|zlib|compress|uncompress|crc32|adler32)  platform/web/gzip.cpp
Avahi          ^avahi-               ^avahi_       platform/discovery/discovery.cpp
TI-RPC         ^rpc/                 ^(svc_|xdr_|pmap_|rpcb_|rpc_)  platform/vxi11/*
EOF
)
angled=$(mktemp)
trap 'rm -f "$symbols" "$angled"' EXIT
for layer in "${!target_of[@]}"; do
  layer_files "$layer" | xargs -0 -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' /dev/null |
    sed -E 's/^([^:]+):[0-9]+:.*<([^>]+)>.*/\1 \2/' >>"$angled"
done
while read -r lib header_re symbol_re owner; do
  owner_re=${owner//./[.]}
  owner_re="^${owner_re//\*/[^/]*}\$"
  while read -r file header; do
    fail "$file includes <$header>: $lib belongs to $owner"
  done < <(awk -v re="$header_re" -v own="$owner_re" '$2 ~ re && $1 !~ own' "$angled")
  while read -r src sym; do
    fail "$src uses $(c++filt "${sym#DW.ref.}") of $lib, which belongs to $owner"
  done < <(awk -v re="$symbol_re" -v own="$owner_re" \
             '$1 == "A" && $4 ~ re && $3 !~ own && !seen[$3]++ {print $3, $4}' "$symbols")
done <<<"$wrapped"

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
dot_dir=$(mktemp -d)
trap 'rm -f "$symbols" "$angled"; rm -rf "$dot_dir"' EXIT
if [ "$graph" = 0 ]; then
  :
elif cmake --graphviz="$dot_dir/graph.dot" "$build" >/dev/null 2>&1 && [ -f "$dot_dir/graph.dot" ]; then
  same_arrows "the build's links" < <(sed -nE 's|.*// ([^ ]+) -> ([^ ]+)$|\1 \2|p' "$dot_dir/graph.dot")
else
  fail "cmake --graphviz found no build tree in $build"
fi

# ---- 4. the picture in docs/architecture.md ------------------------------------
doc=docs/architecture.md
same_arrows "the picture in $doc" < <(sed -nE 's/^[[:space:]]*([A-Za-z0-9_]+) --> ([A-Za-z0-9_]+)[[:space:]]*$/\1 \2/p' "$doc")

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures wrong arrow(s); the allowed ones are the table in $0"
  exit 1
fi
echo "check-layers: every arrow points down (${#target_of[@]} layers)"

#!/usr/bin/env bash
# Installs the Debian packages the meter needs; never downloads anything else.
#   install-deps.sh run    building and running the program (make run)
#   install-deps.sh package  that, and building and checking the Debian package (make package)
#   install-deps.sh test   that, and building, testing and packaging it all
#   install-deps.sh bench  that, and what the benchmark scripts load the machine with
# Does nothing, and asks nothing, when they are all present already.
set -euo pipefail

mode=${1:-test}

# Building and running the program.
run_packages=(
  build-essential cmake pkg-config
  libsdl2-dev libserialport-dev libcli11-dev libpng-dev libasound2-dev libx11-dev console-cyrillic
  libmicrohttpd-dev libjs-chart.js libavahi-client-dev libtirpc-dev rpcsvc-proto
  pps-tools  # sys/timepps.h: the PPS API the pps timing reads the kernel's stamps through
)
# Checking the Debian package (make package): lintian, the desktop entry's
# and the manual page's checkers.
package_packages=(lintian desktop-file-utils mandoc)
# Tests, benchmarks and the fuzzer; the package's checks come with them.
test_packages=(
  libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  clang-format  # git clang-format: a change's lines formatted before a commit
  xvfb xdotool x11-apps x11-utils x11-xkb-utils xfonts-base
  man-db groff-base
  librsvg2-bin  # rsvg-convert: the scalable icon drawn as a real renderer draws it
  python3-pyvisa python3-pyvisa-py python3-pymeasure lxi-tools
  chromium chromium-driver python3-selenium prometheus iproute2 util-linux
  avahi-daemon avahi-utils dbus rpcbind
  libxml2-utils  # xmllint: the LXI identification against its schema
  locales
)
# Test tools from the npm registry, pinned, into the user's cache (never
# system-wide) through the npm at hand (Debian's npm, or the one a nodejs
# brings); the tests look there (TOVRAKS_NPM_DIR overrides) and skip
# without them.
npm_test_packages=(axe-core@4.14.1)  # the web page's accessibility check
npm_bench_packages=(lighthouse@12.2.3)  # the web page's Lighthouse scores (bench/web_bench.py)
# The benchmark scripts' own needs: a CPU hog on every processor.
bench_packages=(stress-ng)

case "$mode" in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [run|package|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo=""
can_install=1
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else can_install=0; fi
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$can_install" -eq 0 ]; then
    echo "tovraks: these Debian packages are missing, and installing them needs root." >&2
    echo "Ask an administrator to run:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  # The test packages bring network services (prometheus, rpcbind,
  # avahi-daemon...) that the tests start themselves, in namespaces of
  # their own: none of them may start now, nor stay enabled for the next
  # boot. A policy-rc.d that refuses every start holds them during the
  # install (unless the machine has one of its own); afterwards the units of
  # the packages this install added (the system bus aside) are disabled and
  # stopped.
  installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" {print $2}' | sort; }
  before=$(installed_packages)
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    made_policy=1
    $sudo sh -c "printf '#!/bin/sh\n# tovraks install-deps.sh: no service starts while it installs\nexit 101\n' >$policy && chmod 755 $policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
  units=()
  scripts=()
  while read -r p; do
    case "$p" in dbus | dbus-*) continue ;; esac
    while read -r f; do
      case "$f" in
        /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /usr/lib/systemd/system/*.service | \
          /usr/lib/systemd/system/*.socket)
          [[ $f == *@.* ]] || units+=("${f##*/}") ;;
        /etc/init.d/*) scripts+=("${f##*/}") ;;
      esac
    done < <(dpkg -L "$p" 2>/dev/null)
  done < <(comm -13 <(echo "$before") <(installed_packages))
  if [ -d /run/systemd/system ] && [ ${#units[@]} -gt 0 ]; then
    echo "not left running or enabled (the tests start their own): ${units[*]}"
    $sudo systemctl disable --now "${units[@]}" || echo "note: systemctl could not disable all of: ${units[*]}"
  elif [ ! -d /run/systemd/system ] && [ ${#scripts[@]} -gt 0 ] && command -v update-rc.d >/dev/null 2>&1; then
    echo "not started at boot (the tests start their own): ${scripts[*]}"
    for s in "${scripts[@]}"; do $sudo update-rc.d "$s" disable >/dev/null 2>&1 || true; done
  fi
  if [ "$made_policy" = 1 ]; then
    $sudo rm -f "$policy"
    trap - EXIT
  fi
fi

npm_version() {  # the version of the package installed in npm_dir, or nothing
  local line file="$npm_dir/node_modules/$1/package.json"
  [ -r "$file" ] || return 0
  while IFS= read -r line; do
    if [[ $line =~ ^[[:space:]]*\"version\":[[:space:]]*\"([^\"]*)\" ]]; then
      echo "${BASH_REMATCH[1]}"
      return 0
    fi
  done <"$file"
}
if [ "$mode" = test ] || [ "$mode" = bench ]; then
  npm_dir=${TOVRAKS_NPM_DIR:-}
  if [ -z "$npm_dir" ] && [ -n "${XDG_CACHE_HOME:-}${HOME:-}" ]; then
    npm_dir=${XDG_CACHE_HOME:-$HOME/.cache}/tovraks/npm
  fi
  npm_packages=("${npm_test_packages[@]}")
  [ "$mode" = bench ] && npm_packages+=("${npm_bench_packages[@]}")
  for p in "${npm_packages[@]}"; do
    [ -n "$npm_dir" ] && [ "$(npm_version "${p%@*}")" = "${p##*@}" ] && continue
    if [ -z "$npm_dir" ] || ! command -v npm >/dev/null 2>&1; then
      echo "note: no npm or no home to keep its packages in: the tests skip what needs $p"
      continue
    fi
    echo "installing from npm into $npm_dir: $p"
    mkdir -p "$npm_dir"
    # Node trusts only its own certificates unless told: the system's store
    # holds the ones this machine trusts (a local proxy's, for one).
    ca=/etc/ssl/certs/ca-certificates.crt
    if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$ca" ]; then
      NODE_EXTRA_CA_CERTS=$ca npm install --no-audit --no-fund --prefix "$npm_dir" "$p"
    else
      npm install --no-audit --no-fund --prefix "$npm_dir" "$p"
    fi
  done
fi

# A locale with a decimal comma, so the tests can show that the factor file
# does not depend on the user's locale.
if [ "$mode" != run ] && [ "$mode" != package ] && ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
  if [ "$can_install" -eq 1 ]; then
    $sudo localedef -i ru_RU -f UTF-8 ru_RU.UTF-8 || echo "note: could not make the ru_RU.UTF-8 locale"
  else
    echo "note: no ru_RU.UTF-8 locale; an administrator can make it with: localedef -i ru_RU -f UTF-8 ru_RU.UTF-8"
  fi
fi

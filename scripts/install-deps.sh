#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the meter need.
# Does nothing when they are all present already; never downloads anything else.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsdl2-dev libserialport-dev libcli11-dev libpng-dev console-cyrillic
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xdotool x11-apps xauth
  man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"

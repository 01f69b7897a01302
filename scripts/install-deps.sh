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
  locales
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, so the tests can show that the factor file
# does not depend on the user's locale.
if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
  $sudo localedef -i ru_RU -f UTF-8 ru_RU.UTF-8 || echo "note: could not make the ru_RU.UTF-8 locale"
fi

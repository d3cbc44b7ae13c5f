#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the development
# server need. Idempotent; touches nothing but the package system.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates file
  qtbase5-dev libqt5websockets5-dev qttools5-dev-tools
  libssl-dev libcurl4-openssl-dev zlib1g-dev libzip-dev
  libsqlite3-dev sqlite3 libsoci-dev
  libboost-log-dev libboost-filesystem-dev libboost-thread-dev
  libboost-date-time-dev libboost-regex-dev libboost-program-options-dev
  libboost-random-dev libboost-system-dev
  libwebsocketpp-dev autobahn-cpp-dev libmsgpack-cxx-dev
  nlohmann-json3-dev libfmt-dev libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev
  python3 python3-aiohttp python3-msgpack python3-autobahn python3-pytest
  python3-cryptography openssl
  xvfb xauth icewm xdotool imagemagick procps psmisc zip unzip
  libfaketime
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

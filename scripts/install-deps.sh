#!/usr/bin/env bash
# Installs every Debian package the gateway needs to build, run its example
# and run its tests. Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git
  # fuzz targets: clang with its libFuzzer and sanitizer runtimes, and
  # llvm-symbolizer for the reports
  clang libclang-rt-14-dev llvm
  # libraries the deliverables link
  libpoco-dev libpugixml-dev libglib2.0-dev libglib2.0-bin duktape-dev
  libmodbus-dev libmosquitto-dev libasio-dev libcurl4-openssl-dev libi2c-dev libssl-dev
  libcpprest-dev libmariadb-dev libpq-dev unixodbc-dev nlohmann-json3-dev libcjson-dev libudev-dev
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers the tests start
  dbus-daemon dbus-bin python3 python3-dbus python3-pymodbus python3-serial
  socat mosquitto mosquitto-clients openssl procps zip unzip
  postgresql mariadb-server tzdata
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

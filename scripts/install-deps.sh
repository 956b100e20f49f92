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
  # libcurl4: loaded by the runtime at a rule script's first HTTP or mail request
  libcurl4
  libcpprest-dev libboost-dev libmariadb-dev libpq-dev unixodbc-dev nlohmann-json3-dev libcjson-dev libudev-dev
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers the tests start
  # (python3-pymodbus only recommends python3-serial-asyncio, which its
  # server imports: name it, since we install without recommends)
  dbus-daemon dbus-bin python3 python3-dbus python3-pymodbus python3-serial python3-serial-asyncio
  socat mosquitto mosquitto-clients openssl procps zip unzip curl
  postgresql mariadb-server tzdata
  # a stepped wall clock for one process (exporter schedule tests)
  libfaketime
  # EtherNet/IP and CIP dissectors, and dumpcap, for the captured-traffic test
  tshark
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# What the test peers and the example need at run time, checked the way
# they use it: one line naming the package when something is absent.
fail() { echo "install-deps: $1 is missing: install Debian package $2" >&2; exit 1; }
python_module() {
  /usr/bin/python3 -c "import $1" >/dev/null 2>&1 || fail "Python module '$1' (for /usr/bin/python3)" "$2"
}
python_module pymodbus.server python3-pymodbus
python_module serial python3-serial
python_module serial_asyncio python3-serial-asyncio
python_module dbus python3-dbus
program() { command -v "$1" >/dev/null 2>&1 || [ -x "$1" ] || fail "program '$1'" "$2"; }
program mosquitto mosquitto
program mosquitto_sub mosquitto-clients
program /usr/lib/postgresql/15/bin/postgres postgresql
program /usr/lib/postgresql/15/bin/initdb postgresql
program mariadbd mariadb-server
program mariadb-install-db mariadb-server
program socat socat
program openssl openssl
program dbus-daemon dbus-daemon
program gdbus libglib2.0-bin
program zip zip
program unzip unzip
program tar tar
program curl curl
program tshark tshark
[ -n "$(find /usr/lib -name libfaketimeMT.so.1 -print -quit)" ] || fail "library libfaketimeMT.so.1" libfaketime
[ -n "$(find /usr/lib -name libcurl.so.4 -print -quit)" ] || fail "library libcurl.so.4" libcurl4
program dumpcap wireshark-common

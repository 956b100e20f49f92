#!/usr/bin/env bash
# Runs the demo project: installs what is missing, builds the runtime and
# every plug-in (Release, no sanitizers), lays out a working folder in
# examples/demo/run/ (project and plug-ins, as under /app/runtime), starts a
# private D-Bus session bus and runs the runtime in the foreground there.
# Ctrl-C stops the runtime (it shuts its plug-ins down and exits), then the
# bus. Usage: scripts/run-example.sh [project folder, default examples/demo/project]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
project="$(cd "${1:-$here/examples/demo/project}" && pwd)"
build="${BUILD_DIR:-$here/build-run}"
run="$here/examples/demo/run"

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGATEWAY_SANITIZE=OFF -DGATEWAY_TESTS=OFF -DGATEWAY_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

rm -rf "$run"
mkdir -p "$run/plugin/driver" "$run/plugin/server"
cp -r "$project" "$run/project"
mkdir -p "$run/project/plugin/driver" "$run/project/plugin/server"
for kind in driver server; do
  find "$build/plugin/$kind" -maxdepth 1 -name '*.so' -exec cp {} "$run/plugin/$kind/" \; 2>/dev/null || true
done

bus="$(dbus-daemon --session --fork --print-address=1 --print-pid=1)"
address="$(sed -n 1p <<<"$bus")"
bus_pid="$(sed -n 2p <<<"$bus")"
# The demo's Modbus TCP device (127.0.0.1:1502), polled by the Modbus driver.
/usr/bin/python3 "$here/examples/demo/modbus_device.py" &
device_pid=$!
for _ in $(seq 100); do (: </dev/tcp/127.0.0.1/1502) 2>/dev/null && break; sleep 0.1; done
trap 'kill "$bus_pid" "$device_pid" 2>/dev/null || true' EXIT

call="gdbus call --session --dest ZQ_runtime.RW.Variable --object-path /ZQ_runtime/RW/Variable --method ZQ_runtime.RW.Variable"
cat <<INFO
Working folder: $run
Plug-ins: $(cd "$run" && find plugin -name '*.so' | sort | tr '\n' ' ')

The runtime serves its variables on a private session bus. In another terminal:
  export DBUS_SESSION_BUS_ADDRESS='$address'
  $call.GetNames
  $call.ReadVariant Counter
  $call.WriteVariant Temperature 25.5
  $call.ReadVariant TemperatureF
  $call.ReadVariantArray "['Level[0]', 'Level[1]']"
  $call.ReadVariantArray "['PumpCounter', 'OutdoorTemp', 'PumpRunning']"
  $call.WriteVariant SetPoint 750
Press Ctrl-C to stop the runtime.

INFO

cd "$run"
DBUS_SESSION_BUS_ADDRESS="$address" "$build/bin/runtime"

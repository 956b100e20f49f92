"""Modbus slave simulator for the tests: pymodbus's TCP server or its serial
server (RTU or ASCII framer), plus a line-based control port on 127.0.0.1.

Both ports are chosen by the system; once serving, the simulator writes
"<modbus tcp port> <control port>" to the file named by --ports.

Control commands, one per line, each answered with one line:
  ping                                  -> ok
  set <slave> <table> <addr> <v> ...    -> ok        (table: co di hr ir)
  get <slave> <table> <addr> <count>    -> v v ...
  count <slave> <fc>                    -> number of requests of that
                                           function code seen for the slave
  mute <slave> <0|1>                    -> ok        (1: requests are counted
                                           but never answered)
  reset                                 -> ok        (counters to zero)
Run with /usr/bin/python3: Debian's pymodbus is installed for it.
"""
import argparse
import asyncio
import collections
import logging
import os
import sys

# Debian's package for each module this peer needs (pymodbus's server
# imports serial_asyncio even for TCP, and the package only recommends it).
PACKAGES = {"pymodbus": "python3-pymodbus", "serial_asyncio": "python3-serial-asyncio",
            "serial": "python3-serial"}
try:
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
    from pymodbus.transaction import (ModbusAsciiFramer, ModbusRtuFramer,
                                      ModbusSocketFramer)
except ImportError as missing:
    module = (missing.name or "?").split(".")[0]
    sys.exit("%s: Python module '%s' is missing: install Debian package %s"
             % (os.path.basename(sys.argv[0]), module, PACKAGES.get(module, "python3-" + module)))

BLOCK_SIZE = 4000
TABLE_FC = {"co": 1, "di": 2, "hr": 3, "ir": 4}

counts = collections.Counter()
muted = set()


class CountingSlave(ModbusSlaveContext):
    """A slave whose requests are counted by function code."""

    def __init__(self, unit):
        super().__init__(
            di=ModbusSequentialDataBlock(0, [0] * BLOCK_SIZE),
            co=ModbusSequentialDataBlock(0, [0] * BLOCK_SIZE),
            hr=ModbusSequentialDataBlock(0, [0] * BLOCK_SIZE),
            ir=ModbusSequentialDataBlock(0, [0] * BLOCK_SIZE),
            zero_mode=True,
        )
        self.unit = unit

    def validate(self, fc_as_hex, address, count=1):
        # pymodbus validates every request exactly once before executing it.
        counts[(self.unit, fc_as_hex)] += 1
        return super().validate(fc_as_hex, address, count)


def drop_muted(response):
    """Response manipulator: a muted slave sends nothing back."""
    if response.unit_id in muted:
        return b"", True
    return response, False


def handle_command(context, words):
    if words[0] == "ping":
        return "ok"
    if words[0] == "reset":
        counts.clear()
        return "ok"
    slave = context[int(words[1])]
    if words[0] == "set":
        values = [int(v, 0) for v in words[4:]]
        slave.setValues(TABLE_FC[words[2]], int(words[3]), values)
        return "ok"
    if words[0] == "get":
        values = slave.getValues(TABLE_FC[words[2]], int(words[3]), int(words[4]))
        return " ".join(str(int(v)) for v in values)
    if words[0] == "count":
        return str(counts[(int(words[1]), int(words[2]))])
    if words[0] == "mute":
        (muted.add if words[2] == "1" else muted.discard)(int(words[1]))
        return "ok"
    return "error unknown command"


async def serve_control(context, port):
    async def on_client(reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                reply = handle_command(context, line.decode().split())
            except Exception as exc:  # reported to the test, never fatal
                reply = f"error {exc}"
            writer.write((reply + "\n").encode())
            await writer.drain()
        writer.close()

    return await asyncio.start_server(on_client, "127.0.0.1", port)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ports", required=True)
    parser.add_argument("--tcp", action="store_true")
    parser.add_argument("--serial")
    parser.add_argument("--framer", choices=["rtu", "ascii"], default="rtu")
    parser.add_argument("--slaves", default="1")
    args = parser.parse_args()
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

    units = [int(u) for u in args.slaves.split(",")]
    context = ModbusServerContext(slaves={u: CountingSlave(u) for u in units}, single=False)
    if args.tcp:
        server = ModbusTcpServer(context, ModbusSocketFramer, address=("127.0.0.1", 0),
                                 allow_reuse_address=True, response_manipulator=drop_muted,
                                 ignore_missing_slaves=True)
        modbus_task = asyncio.create_task(server.serve_forever())
        await server.serving
        modbus_port = server.server.sockets[0].getsockname()[1]
    else:
        framer = ModbusRtuFramer if args.framer == "rtu" else ModbusAsciiFramer
        server = ModbusSerialServer(context, framer, port=args.serial, baudrate=9600,
                                    response_manipulator=drop_muted, ignore_missing_slaves=True)
        await server.start()
        modbus_task = asyncio.create_task(server.serve_forever())
        modbus_port = 0
    control = await serve_control(context, 0)
    control_port = control.sockets[0].getsockname()[1]
    with open(args.ports + ".tmp", "w") as ports:
        ports.write(f"{modbus_port} {control_port}\n")
    os.rename(args.ports + ".tmp", args.ports)
    async with control:
        await asyncio.gather(modbus_task, control.serve_forever())


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass

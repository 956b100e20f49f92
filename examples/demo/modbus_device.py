"""The demo's Modbus TCP device on 127.0.0.1:1502 (pymodbus; run it with
/usr/bin/python3, which sees Debian's pymodbus). Its values change so the
polled variables visibly move:

  holding register 0    pump counter, +1 every second
  input registers 0-1   outdoor temperature, 32-bit float, most significant
                        word first, drifting between 10 and 20 degrees
  coil 0                pump running, toggled every 5 seconds
  holding register 10   set point, 500 at start; written by the gateway
"""
import asyncio
import logging
import math
import struct
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusSocketFramer

PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 1502


async def animate(slave):
    seconds = 0
    while True:
        temperature = 15.0 + 5.0 * math.sin(seconds / 30.0)
        high, low = struct.unpack(">HH", struct.pack(">f", temperature))
        slave.setValues(3, 0, [seconds % 65536])
        slave.setValues(4, 0, [high, low])
        slave.setValues(1, 0, [(seconds // 5) % 2 == 0])
        seconds += 1
        await asyncio.sleep(1)


async def main():
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    slave = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [0] * 100),
        co=ModbusSequentialDataBlock(0, [0] * 100),
        hr=ModbusSequentialDataBlock(0, [0] * 100),
        ir=ModbusSequentialDataBlock(0, [0] * 100),
        zero_mode=True,
    )
    slave.setValues(3, 10, [500])
    server = ModbusTcpServer(ModbusServerContext(slaves=slave, single=True), ModbusSocketFramer,
                             address=("127.0.0.1", PORT), allow_reuse_address=True)
    print(f"Modbus demo device on 127.0.0.1:{PORT}", flush=True)
    await asyncio.gather(server.serve_forever(), animate(slave))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass

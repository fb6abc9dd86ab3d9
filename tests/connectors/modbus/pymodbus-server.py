#!/usr/bin/python3
"""A Modbus TCP server built on pymodbus (Debian python3-pymodbus 3.0): holding
registers through pymodbus's own codes 3 and 16, and the maker's codes 100 to
104 as custom functions over a small property set. Prints "listening" once the
port accepts connections.

    pymodbus-server.py <port>
"""
import asyncio
import socket
import struct
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.pdu import ModbusExceptions, ModbusRequest, ModbusResponse
from pymodbus.server import StartAsyncTcpServer

# number: (name, type, meta, value); strings carry text, the others a uint32.
PROPERTIES = {
    1: ("PCB_SN", "string", "s-r--", "PY000042"),
    3: ("version", "uint32", "d-r--", 11),
    10: ("Alarm", "uint32", "d-r--", 4),
    20: ("Temp_SetH", "float", "f-rw-", struct.unpack("<I", struct.pack("<f", 1.0))[0]),
    40: ("IP_UserName", "string", "s-rw-", ""),
    41: ("IP_Address", "uint32", "I-r--", 0x0A01A8C0),
    4002: ("MGM_ITER_Mutex", "uint32", "d-rw-", 0),
}


def registers():
    block = [0] * 9000
    for number, (_, _, meta, value) in PROPERTIES.items():
        if not meta.startswith("s"):
            block[2 * number] = value & 0xFFFF
            block[2 * number + 1] = value >> 16
    return block


class TextResponse(ModbusResponse):
    def __init__(self, payload=b"", **kwargs):
        super().__init__(**kwargs)
        self.payload = payload

    def encode(self):
        return self.payload

    def decode(self, data):
        self.payload = data


def make_request(code):
    class TextRequest(ModbusRequest):
        function_code = code
        _rtu_frame_size = 0

        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.address = 0
            self.text = b""

        def encode(self):
            return struct.pack("<H", self.address) + self.text

        def decode(self, data):
            self.address = struct.unpack("<H", data[:2])[0] if len(data) >= 2 else 0xFFFF
            self.text = data[2:]

        def execute(self, context):
            number, odd = divmod(self.address, 2)
            entry = PROPERTIES.get(number)
            if odd or entry is None:
                return self.doException(ModbusExceptions.IllegalAddress)
            name, kind, meta, value = entry
            if code == 100:
                payload = name.encode()
            elif code == 101:
                payload = meta.encode()
            elif code == 102:
                payload = kind.encode()
            elif code == 103:
                if not meta.startswith("s"):
                    return self.doException(ModbusExceptions.IllegalAddress)
                payload = value.encode()
            else:
                if not meta.startswith("s") or "w" not in meta[1:5] or not self.text.endswith(b"\0"):
                    return self.doException(ModbusExceptions.IllegalValue)
                PROPERTIES[number] = (name, kind, meta, self.text[:-1].decode())
                payload = struct.pack("<H", self.address)
            response = TextResponse(payload)
            response.function_code = code
            return response

    TextRequest.__name__ = f"MakerRequest{code}"
    return TextRequest


async def main(port):
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, registers()), zero_mode=True)
    context = ModbusServerContext(slaves=store, single=True)
    server = await StartAsyncTcpServer(context=context, address=("127.0.0.1", port),
                                       custom_functions=[make_request(c) for c in range(100, 105)],
                                       defer_start=True)
    for code in range(100, 105):
        server.decoder.register(make_request(code))
    task = asyncio.create_task(server.serve_forever())
    for _ in range(200):
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                break
        await asyncio.sleep(0.02)
    print("listening", flush=True)
    await task


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))

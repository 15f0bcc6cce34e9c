"""Device frames as the headband sees them, written independently of the SDK's codec.

    offset 0  "KVTQ"              magic
           4  2                   header version
           5  project id          model code (2 Nocturne, 7 Vela, 15 Sonnet)
           6  1                   payload version
           7  payload length      u16 little-endian
           9  source module       0 APP, 1 BT, 2 MCU, 3 CES
          10  destination module
          11  0                   reserved
          12  payload             protobuf encoding
        12+n  CRC-16/MODBUS       u16 little-endian, over bytes 0 .. 11+n
"""
from __future__ import annotations

import struct
from dataclasses import dataclass

import crcmod.predefined

MAGIC = b"KVTQ"
HEADER_LEN = 12
APP, BT, MCU, CES = 0, 1, 2, 3

crc16_modbus = crcmod.predefined.mkCrcFun("modbus")


def build_frame(payload: bytes, project_id: int, source: int, destination: int) -> bytes:
    header = MAGIC + struct.pack("<BBBHBBB", 2, project_id, 1, len(payload), source, destination, 0)
    body = header + payload
    return body + struct.pack("<H", crc16_modbus(body))


@dataclass
class Frame:
    project_id: int
    source: int
    destination: int
    payload: bytes


class FrameReader:
    """Gathers written chunks and returns the complete frames; damaged frames are counted and
    skipped (the reader resynchronises on the next magic)."""

    def __init__(self):
        self.buffer = bytearray()
        self.bad_frames = 0

    def feed(self, data: bytes) -> list[Frame]:
        self.buffer += data
        frames = []
        while True:
            start = self.buffer.find(MAGIC)
            if start < 0:
                del self.buffer[:max(0, len(self.buffer) - len(MAGIC) + 1)]
                return frames
            del self.buffer[:start]
            if len(self.buffer) < HEADER_LEN:
                return frames
            version, project_id, _, length, source, destination, _ = struct.unpack_from("<BBBHBBB", self.buffer, 4)
            total = HEADER_LEN + length + 2
            if version != 2:
                self._skip_bad()
                continue
            if len(self.buffer) < total:
                return frames
            frame = bytes(self.buffer[:total])
            if crc16_modbus(frame[:-2]) != struct.unpack_from("<H", frame, total - 2)[0]:
                self._skip_bad()
                continue
            del self.buffer[:total]
            frames.append(Frame(project_id, source, destination, frame[HEADER_LEN:-2]))

    def _skip_bad(self) -> None:
        self.bad_frames += 1
        del self.buffer[:len(MAGIC)]

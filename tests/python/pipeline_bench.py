"""The pipeline a user might write in pure Python instead of receive_data: bytes.find for the
header, crcmod for the CRC, PyPI protobuf for the payload. Run after parser_benchmark on the
same byte streams (the benchmark writes them with --dump-streams=DIR):

    parser_benchmark --dump-streams=/tmp/streams
    python3 tests/python/pipeline_bench.py /tmp/streams
"""
import argparse
import sys
import time
from pathlib import Path

import crcmod.predefined

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from support.nocturne_pb import load  # noqa: E402

CASES = (("reply", 20), ("eeg", 514), ("page", 514))
PREFIXES = tuple(b"KVTQ\x02" + bytes([code]) + b"\x01" for code in (2, 7, 15))


def parse_stream(chunks, crc16, main_app):
    """Feeds the chunks through a buffer the way receive_data does; returns decoded count."""
    buffer = bytearray()
    decoded = 0
    for chunk in chunks:
        buffer += chunk
        while len(buffer) > 12:
            starts = [i for i in (buffer.find(p) for p in PREFIXES) if i >= 0]
            if not starts:
                del buffer[:-6]
                break
            start = min(starts)
            del buffer[:start]
            if len(buffer) < 12:
                break
            length = 14 + int.from_bytes(buffer[7:9], "little")
            if len(buffer) < length:
                break
            frame = bytes(buffer[:length])
            if crc16(frame[:-2]) == int.from_bytes(frame[-2:], "little"):
                message = main_app()
                message.ParseFromString(frame[12:-2])
                decoded += 1
            del buffer[:length]
    return decoded


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("streams", type=Path, help="the folder of parser_benchmark --dump-streams")
    streams = parser.parse_args().streams
    crc16 = crcmod.predefined.mkCrcFun("modbus")
    pb = load()
    for name, chunk_size in CASES:
        frame = (streams / f"{name}.bin").read_bytes()
        stream = frame * 16
        chunks = [stream[i:i + chunk_size] for i in range(0, len(stream), chunk_size)]
        rounds, start = 0, time.perf_counter()
        while time.perf_counter() - start < 1.0:
            assert parse_stream(chunks, crc16, pb.MainApp) == 16
            rounds += 1
        seconds = time.perf_counter() - start
        frames = rounds * 16 / seconds
        print(f"{name:6s} frame {len(frame):5d} B, {chunk_size:3d}-byte chunks: "
              f"{frames:12.0f} frames/s {frames * len(frame) / 1e6:8.2f} MB/s")


if __name__ == "__main__":
    main()

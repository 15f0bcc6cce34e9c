"""Our device frames against an independent peer.

The peer is this file: it assembles frames from the documented layout, with crcmod's
CRC-16/MODBUS and payloads encoded by the PyPI protobuf package, and frame_probe shows what our
builders make and what our parser reads:

    offset 0  "KVTQ" | 4 header version 2 | 5 project id (model code) | 6 payload version 1
           7  payload length, u16 LE | 9 source module | 10 destination module | 11 reserved 0
          12  payload | 12+n CRC-16/MODBUS of bytes 0 .. 11+n, u16 LE
"""
import random
import struct
import subprocess

import crcmod.predefined
import pytest

from support.nocturne_oracle import check_json, fill
from support.nocturne_pb import load
from support.paths import tool

APP, BT, MCU = 0, 1, 2
MODEL_CODES = (2, 7, 15)

crc_modbus = crcmod.predefined.mkCrcFun("crc-modbus")
pb = load()

# protobuf's C++ backend only warns on some malformed input: such a warning fails the test.
pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")


def frame(payload, project_id, source, destination):
    body = (b"KVTQ" + bytes([2, project_id, 1]) + struct.pack("<H", len(payload))
            + bytes([source, destination, 0]) + payload)
    return body + struct.pack("<H", crc_modbus(body))


def run_probe(commands):
    """The probe's answer to each command: one line, or for FEED the list of message lines."""
    result = subprocess.run([str(tool("frame_probe"))], input="".join(c + "\n" for c in commands),
                            capture_output=True, text=True, check=True)
    lines = iter(result.stdout.split("\n")[:-1])
    answers = []
    for command in commands:
        if command.startswith("FEED "):
            answers.append(list(iter(lines.__next__, "END")))
        else:
            answers.append(next(lines))
    assert next(lines, None) is None
    return answers


def random_bytes(rng, n):
    return bytes(rng.randrange(256) for _ in range(n))


# ---- CRC ---------------------------------------------------------------------------------------

def test_crc_is_crc16_modbus():
    rng = random.Random(3101)
    # Lengths around the 8-byte steps of a sliced table, and longer runs.
    inputs = [b"123456789", b""] + [random_bytes(rng, rng.choice((rng.randint(1, 40), rng.randint(41, 2000))))
                                    for _ in range(300)]
    answers = run_probe([f"CRC {data.hex()}" for data in inputs])
    assert answers[:2] == ["4B37", "FFFF"]
    for data, answer in zip(inputs, answers):
        assert answer == f"{crc_modbus(data):04X}", data.hex()


# ---- Request frames ----------------------------------------------------------------------------

REQUESTS = (("MCU", "AppMain", MCU), ("BT", "AppBt", BT))  # (probe command, message type, destination)


def test_request_frames_follow_the_layout():
    rng = random.Random(3102)
    cases = []
    for i in range(400):
        command, type_name, destination = REQUESTS[i % 2]
        payload = fill(rng, getattr(pb, type_name)()).SerializeToString()
        cases.append((command, rng.choice(MODEL_CODES), payload, destination))
    answers = run_probe([f"{c} {code} {payload.hex()}" for c, code, payload, _ in cases])
    for (command, code, payload, destination), answer in zip(cases, answers):
        assert answer == "OK " + frame(payload, code, APP, destination).hex(), f"{command} {code} {payload.hex()}"


def owner_id_request(payload_len):
    """An AppMain whose encoding is exactly `payload_len` bytes long (an owner id of that size)."""
    request = pb.AppMain()
    request.board_cfg.actived_uid = "u" * payload_len
    request.board_cfg.actived_uid = "u" * (2 * payload_len - len(request.SerializeToString()))
    payload = request.SerializeToString()
    assert len(payload) == payload_len
    return payload


@pytest.mark.parametrize("command, code, payload, expected", [
    pytest.param("MCU", 2, b"", frame(b"", 2, APP, MCU), id="empty_request_gives_14_byte_frame"),
    pytest.param("BT", 15, b"", frame(b"", 15, APP, BT), id="empty_bt_request"),
    pytest.param("MCU", 7, owner_id_request(65535), frame(owner_id_request(65535), 7, APP, MCU),
                 id="longest_payload_fits_the_u16_length"),
    pytest.param("MCU", 2, owner_id_request(65536), None, id="longer_payload_is_refused_not_truncated"),
    pytest.param("MCU", 0, b"\x08\x01", None, id="model_code_0_is_refused"),
    pytest.param("BT", 3, b"\x08\x01", None, id="model_code_3_is_refused"),
    pytest.param("BT", 255, b"\x08\x01", None, id="model_code_255_is_refused"),
])
def test_request_frame_edges(command, code, payload, expected):
    [answer] = run_probe([f"{command} {code} {payload.hex()}"])
    if expected is None:
        assert answer.startswith("ERR ")
    else:
        assert answer == "OK " + expected.hex()
    if code not in MODEL_CODES:
        assert answer == "ERR Invalid message type"


# ---- Parsing frames from the peer --------------------------------------------------------------

# (payload type, our direction name, the device module that sends or receives it).
DIRECTIONS = (
    ("MainApp", "Mcu2App", MCU),
    ("BtApp", "Bt2App", BT),
    ("AppMain", "App2Mcu", MCU),
    ("AppBt", "App2Bt", BT),
)
NON_DEVICE_MODULES = (APP, 4, 0x80, 0xFF)  # any code but BT, MCU and CES stands for the host side


def frame_modules(rng, type_name, module):
    """(source, destination) of a frame: replies come from the module, requests go to it."""
    other = rng.choice(NON_DEVICE_MODULES)
    return (module, other) if type_name in ("MainApp", "BtApp") else (other, module)


def flip_crc_covered_byte(data, rng):
    data[rng.randrange(12, len(data))] ^= 1 << rng.randrange(8)  # payload or the CRC itself


def break_magic(data, rng):
    data[rng.randrange(4)] ^= rng.randrange(1, 256)


def foreign_project_id(data, rng):
    data[5] = rng.choice((0, 3, 8, 255))
    data[-2:] = struct.pack("<H", crc_modbus(bytes(data[:-2])))


DAMAGES = (flip_crc_covered_byte, break_magic, foreign_project_id)


def chunked(rng, stream):
    chunks, at = [], 0
    while at < len(stream):
        size = rng.choice((rng.randint(1, 14), rng.randint(15, 514)))
        chunks.append(stream[at:at + size])
        at += size
    return chunks


def peer_stream_cases(seed, streams_per_kind):
    """(device id, model code, chunks, the messages that must come out in order, damaged count)."""
    rng = random.Random(seed)
    cases = []
    for type_name, direction, module in DIRECTIONS:
        for code in MODEL_CODES:
            for n in range(streams_per_kind):
                stream, expected, damaged = bytearray(), [], 0
                for _ in range(rng.randint(1, 4)):
                    message = fill(rng, getattr(pb, type_name)())
                    data = bytearray(frame(message.SerializeToString(), code, *frame_modules(rng, type_name, module)))
                    if rng.random() < 0.3:
                        rng.choice(DAMAGES)(data, rng)
                        damaged += 1
                    else:
                        expected.append((type_name, direction, message))
                    stream += data
                cases.append((f"peer-{direction}-{code}-{n}", code, chunked(rng, bytes(stream)), expected, damaged))
    return cases


def test_peer_frames_come_out_of_our_parser_in_any_chunking():
    cases = peer_stream_cases(3103, 25)
    commands = []
    for device_id, code, chunks, _, _ in cases:
        commands.append(f"MODEL {device_id} {code}")
        commands += [f"FEED {device_id} {chunk.hex()}" for chunk in chunks]
    answers = iter(run_probe(commands))
    damaged_total = 0
    for device_id, _, chunks, expected, damaged in cases:
        assert next(answers) == "OK"
        lines = [line for _ in chunks for line in next(answers)]
        assert len(lines) == len(expected), device_id
        for (type_name, direction, message), line in zip(expected, lines):
            our_direction, msg_id, our_json = line.split(" ", 2)
            assert (our_direction, int(msg_id)) == (direction, message.msg_id), device_id
            check_json(type_name, message, our_json)
        damaged_total += damaged
    assert damaged_total > 100  # enough damaged frames were in the streams

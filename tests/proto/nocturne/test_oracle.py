"""The codec against an independent oracle: the PyPI protobuf package (upb) on the same schema.

Seeded random valid messages of the five top-level types, encoded by protobuf, must come back
from proto_probe byte for byte, and our JSON view must equal protobuf's after normalising the
documented differences (non-finite floats, float layout, a singular -0.0 that we leave out,
unnamed enumeration values that fail our view). Malformed inputs are compared one way: what we
decode, protobuf must decode to the same message.
"""
import json
import math
import random
import struct
import subprocess

import pytest
from google.protobuf import json_format
from google.protobuf.descriptor import FieldDescriptor as FD

from support.nocturne_pb import load
from support.paths import tool

TYPES = ("AppMain", "MainApp", "AppBt", "BtApp", "SleepRecord")
VALID_PER_TYPE = 600
MALFORMED_PER_TYPE = 800

pb = load()

# protobuf's C++ backend only warns on some malformed input: such a warning fails the test.
pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")

UINT32_EDGES = (0, 1, 127, 128, 300, 16383, 16384, 2**31 - 1, 2**31, 2**32 - 1)
INT32_EDGES = (0, 1, -1, 127, -128, 2**31 - 1, -(2**31))
UINT64_EDGES = (0, 1, 2**32, 2**63, 2**64 - 1)
FLOAT_EDGES = (1.0, -1.5, 0.1, 1e-7, 1e13, 3.4028235e38, 1e-45, 123456.79, float("inf"), float("-inf"), float("nan"))
TEXT_PIECES = ("a", "Z", " ", '"', "\\", "/", "\t", "\n", "\x01", "\x1f", "\x7f", "é", "€", "漢", "😀", "\u2028")


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def random_float(rng, repeated):
    if rng.random() < 0.4:
        value = rng.choice(FLOAT_EDGES + ((0.0, -0.0) if repeated else ()))
    else:
        value = rng.uniform(-1, 1) * 10 ** rng.randint(-12, 30)
    return f32(value) if math.isfinite(value) else value


def random_scalar(rng, field, repeated):
    t = field.type
    if t == FD.TYPE_UINT32:
        return rng.choice(UINT32_EDGES) if rng.random() < 0.5 else rng.randrange(2**32)
    if t == FD.TYPE_INT32:
        return rng.choice(INT32_EDGES) if rng.random() < 0.5 else rng.randrange(-(2**31), 2**31)
    if t == FD.TYPE_UINT64:
        return rng.choice(UINT64_EDGES) if rng.random() < 0.5 else rng.randrange(2**64)
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.7
    if t == FD.TYPE_FLOAT:
        return random_float(rng, repeated)
    if t == FD.TYPE_STRING:
        return "".join(rng.choice(TEXT_PIECES) for _ in range(rng.randint(0, 12)))
    if t == FD.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 9)))
    if t == FD.TYPE_ENUM:
        if rng.random() < 0.02:  # a number without a name: our JSON view must refuse it
            return rng.choice((-1, 99, 2**31 - 1))
        return rng.choice(field.enum_type.values).number
    raise AssertionError(f"unexpected field type {t}")


def fill(rng, message, depth=0):
    for field in message.DESCRIPTOR.fields:
        if rng.random() < 0.45:
            continue
        repeated = field.is_repeated
        if field.type == FD.TYPE_MESSAGE:
            if depth >= 3:
                continue
            if repeated:
                for _ in range(rng.randint(0, 4)):
                    fill(rng, getattr(message, field.name).add(), depth + 1)
            else:
                getattr(message, field.name).SetInParent()
                fill(rng, getattr(message, field.name), depth + 1)
        elif repeated:
            getattr(message, field.name).extend(random_scalar(rng, field, True) for _ in range(rng.randint(0, 6)))
        else:
            setattr(message, field.name, random_scalar(rng, field, False))
    return message


def run_probe(lines):
    result = subprocess.run([str(tool("proto_probe"))], input="".join(f"{t} {h}\n" for t, h in lines),
                            capture_output=True, text=True, check=True)
    out = result.stdout.split("\n")[:-1]
    assert len(out) == len(lines)
    return out


def parse_ok(line):
    """(hex, json text) of an OK line, None for ERR."""
    if line.startswith("ERR "):
        return None
    assert line.startswith("OK ")
    hex_text, _, json_text = line[3:].partition(" ")
    return hex_text, json_text


def has_unnamed_enum(message):
    for field, value in message.ListFields():
        values = value if field.is_repeated else [value]
        if field.type == FD.TYPE_ENUM:
            if any(field.enum_type.values_by_number.get(v) is None for v in values):
                return True
        elif field.type == FD.TYPE_MESSAGE:
            if any(has_unnamed_enum(v) for v in values):
                return True
    return False


def normalise(descriptor, obj, theirs):
    """Both JSON views as comparable values: floats as float32 bit patterns (None when not
    finite); on protobuf's side a singular float 0 (which it keeps as -0.0) is dropped."""
    result = {}
    for field in descriptor.fields:
        if field.json_name not in obj:
            continue
        value = obj[field.json_name]
        repeated = field.is_repeated
        if field.type == FD.TYPE_MESSAGE:
            value = [normalise(field.message_type, v, theirs) for v in value] if repeated else \
                normalise(field.message_type, value, theirs)
        elif field.type == FD.TYPE_FLOAT:
            def bits(v):
                if v is None or isinstance(v, str):
                    return None
                return struct.pack("<f", v)
            if not repeated and theirs and value == 0:
                continue
            value = [bits(v) for v in value] if repeated else bits(value)
        result[field.json_name] = value
    return result


def their_json(message):
    return json_format.MessageToDict(message, preserving_proto_field_name=False)


def check_json(type_name, message, our_json):
    if has_unnamed_enum(message):
        assert our_json == "", f"{type_name}: view of an unnamed enumeration value must fail"
        return
    descriptor = message.DESCRIPTOR
    assert normalise(descriptor, json.loads(our_json), False) == normalise(descriptor, their_json(message), True)


def drop_negative_zero(message):
    """Protobuf keeps a singular -0.0 float that our rules leave out."""
    for field, value in message.ListFields():
        if field.type == FD.TYPE_MESSAGE:
            for v in value if field.is_repeated else [value]:
                drop_negative_zero(v)
        elif field.type == FD.TYPE_FLOAT and not field.is_repeated and value == 0:
            message.ClearField(field.name)


def valid_corpus(seed):
    rng = random.Random(seed)
    corpus = []
    for type_name in TYPES:
        for _ in range(VALID_PER_TYPE):
            corpus.append((type_name, fill(rng, getattr(pb, type_name)())))
    return corpus


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        choice = rng.random()
        if choice < 0.3 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif choice < 0.5 and data:
            del data[rng.randrange(len(data)):]
        elif choice < 0.7:
            at = rng.randint(0, len(data))
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        elif choice < 0.85 and data:
            at = rng.randrange(len(data))
            del data[at:at + rng.randint(1, 3)]
        else:  # an unknown field or group in front
            data[0:0] = rng.choice((b"\xf8\x07\x01", b"\xfb\x07\xfc\x07", b"\xfa\x07\x02ab", b"\xfd\x07abcd",
                                    b"\xf9\x07abcdefgh", b"\x0b\x0c", b"\x0c", b"\x0b"))
    return bytes(data)


@pytest.fixture(scope="module")
def corpus():
    return valid_corpus(20260417)


def test_valid_messages_round_trip_byte_for_byte(corpus):
    out = run_probe([(t, m.SerializeToString().hex()) for t, m in corpus])
    for (type_name, message), line in zip(corpus, out):
        parsed = parse_ok(line)
        assert parsed is not None, f"{type_name} {message.SerializeToString().hex()}: {line}"
        assert parsed[0] == message.SerializeToString().hex(), type_name


def test_valid_messages_have_protobufs_json_view(corpus):
    out = run_probe([(t, m.SerializeToString().hex()) for t, m in corpus])
    for (type_name, message), line in zip(corpus, out):
        check_json(type_name, message, parse_ok(line)[1])


def test_what_we_decode_from_malformed_input_protobuf_decodes_alike(corpus):
    rng = random.Random(7)
    inputs = []
    for type_name in TYPES:
        sources = [m.SerializeToString() for t, m in corpus if t == type_name]
        for i in range(MALFORMED_PER_TYPE):
            data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 24))) if i % 8 == 0 else \
                mutate(rng, rng.choice(sources))
            inputs.append((type_name, data))
    out = run_probe([(t, d.hex()) for t, d in inputs])
    decoded = 0
    for (type_name, data), line in zip(inputs, out):
        parsed = parse_ok(line)
        if parsed is None:
            continue
        decoded += 1
        theirs = getattr(pb, type_name)()
        theirs.ParseFromString(data)
        theirs.DiscardUnknownFields()
        drop_negative_zero(theirs)
        assert parsed[0] == theirs.SerializeToString().hex(), f"{type_name} {data.hex()}"
        check_json(type_name, theirs, parsed[1])
    assert decoded > len(inputs) // 10  # the mutations must leave enough decodable input

"""The codec against an independent oracle: the PyPI protobuf package (upb) on the same schema.

Seeded random valid messages of the five top-level types, encoded by protobuf, must come back
from proto_probe byte for byte, and our JSON view must equal protobuf's after normalising the
documented differences (non-finite floats, float layout, a singular -0.0 that we leave out,
unnamed enumeration values that fail our view). Malformed inputs are compared one way: what we
decode, protobuf must decode to the same message.
"""
import random
import subprocess

import pytest
from google.protobuf.descriptor import FieldDescriptor as FD

from support.nocturne_oracle import check_json, fill
from support.nocturne_pb import load
from support.paths import tool

TYPES = ("AppMain", "MainApp", "AppBt", "BtApp", "SleepRecord")
VALID_PER_TYPE = 600
MALFORMED_PER_TYPE = 800

pb = load()

# protobuf's C++ backend only warns on some malformed input: such a warning fails the test.
pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")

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

"""Random messages of the test schema and the comparison of our JSON view with protobuf's,
shared by the codec's and the frames' oracle tests."""
import json
import math
import struct

from google.protobuf import json_format
from google.protobuf.descriptor import FieldDescriptor as FD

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

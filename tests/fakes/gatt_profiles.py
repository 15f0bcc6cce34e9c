"""GATT layouts that fake devices expose once connected.

A layout is a list of `Service`s, each with its `Char`acteristics; the fake turns it into
GattService1/GattCharacteristic1/GattDescriptor1 objects. `headband_layout` builds the
layout of a headband: its device service (write + notify characteristic), Battery
Service 0x180F and Device Information 0x180A.
"""
from __future__ import annotations

from dataclasses import dataclass, field


def uuid16(value: int) -> str:
    """The 128-bit form of a 16-bit SIG UUID."""
    return f"0000{value:04x}-0000-1000-8000-00805f9b34fb"


def normalize_uuid(text: str) -> str:
    """Lower-case 128-bit form of a 16-, 32- or 128-bit UUID text; ValueError when it is none."""
    text = text.strip().lower()
    digits = text.replace("-", "")
    if len(text) in (4, 8) and all(c in "0123456789abcdef" for c in text):
        return f"{int(text, 16):08x}-0000-1000-8000-00805f9b34fb"
    if len(text) == 36 and len(digits) == 32 and [len(p) for p in text.split("-")] == [8, 4, 4, 4, 12]:
        int(digits, 16)
        return text
    raise ValueError(f"not a UUID: {text!r}")


BATTERY_SERVICE = uuid16(0x180F)
BATTERY_LEVEL = uuid16(0x2A19)
DEVICE_INFORMATION = uuid16(0x180A)
CCCD = uuid16(0x2902)

# Device Information characteristics by the keys tests use to set them.
DEVICE_INFO_CHARS = {
    "manufacturer": uuid16(0x2A29),
    "model": uuid16(0x2A24),
    "serial": uuid16(0x2A25),
    "hardware": uuid16(0x2A27),
    "firmware": uuid16(0x2A26),
}

# Model name -> (model code, device service UUID).
MODELS = {
    "nocturne": (2, "4de5a20c-0001-ae02-bf63-0242ac130002"),
    "vela": (7, "4de5a20c-0001-ae07-bf63-0242ac130002"),
    "sonnet": (15, "4de5a20c-0001-ae0f-bf63-0242ac130002"),
}


def device_char_uuid(service_uuid: str, index: int) -> str:
    """The headband's characteristics share the service UUID with another second group."""
    return f"{service_uuid[:9]}{index:04x}{service_uuid[13:]}"


def write_char_uuid(model: str) -> str:
    return device_char_uuid(MODELS[model][1], 2)


def notify_char_uuid(model: str) -> str:
    return device_char_uuid(MODELS[model][1], 3)


@dataclass
class Char:
    uuid: str
    flags: list[str]
    value: bytes = b""
    # Extra descriptor UUIDs; a CCCD is added for "notify"/"indicate" characteristics.
    descriptors: list[str] = field(default_factory=list)


@dataclass
class Service:
    uuid: str
    chars: list[Char]
    primary: bool = True


def headband_layout(model: str, battery: int | None = 80, device_info: dict[str, str] | None = None,
                    write_flags: tuple[str, ...] = ("write", "write-without-response"),
                    notify_flags: tuple[str, ...] = ("notify",)) -> list[Service]:
    """The services of a headband of `model`; battery None leaves out Battery Service,
    device_info None leaves out Device Information."""
    service_uuid = MODELS[model][1]
    layout = [Service(service_uuid, [
        Char(write_char_uuid(model), list(write_flags)),
        Char(notify_char_uuid(model), list(notify_flags)),
    ])]
    if battery is not None:
        layout.append(Service(BATTERY_SERVICE, [Char(BATTERY_LEVEL, ["read", "notify"], bytes([battery]))]))
    if device_info is not None:
        layout.append(Service(DEVICE_INFORMATION, [
            Char(uuid, ["read"], device_info.get(key, "").encode()) for key, uuid in DEVICE_INFO_CHARS.items()
        ]))
    return layout


def layout_from_json(services: list[dict]) -> list[Service]:
    """A layout from plain data: [{"uuid": .., "primary": .., "chars": [{"uuid", "flags", "value"}]}]."""
    return [Service(normalize_uuid(s["uuid"]),
                    [Char(normalize_uuid(c["uuid"]), list(c.get("flags", [])), bytes.fromhex(c.get("value", "")),
                          [normalize_uuid(d) for d in c.get("descriptors", [])])
                     for c in s.get("chars", [])],
                    s.get("primary", True))
            for s in services]

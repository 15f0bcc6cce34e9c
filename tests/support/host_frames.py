"""Frames a headband would send, built with the protobuf peer codec, for feeding
``NocturneDevice.receive_data`` in tests of the installed module."""
from fakes.frames import APP, BT, MCU, build_frame
from support.nocturne_pb import load


def mcu_frame(build, project_id: int = 2) -> bytes:
    """A main-controller frame whose MainApp payload `build(message)` fills in."""
    message = load().MainApp()
    build(message)
    return build_frame(message.SerializeToString(), project_id, MCU, APP)


def bt_frame(build, project_id: int = 2) -> bytes:
    """A radio-module frame whose BtApp payload `build(message)` fills in."""
    message = load().BtApp()
    build(message)
    return build_frame(message.SerializeToString(), project_id, BT, APP)

"""Frames built with the protobuf peer codec for tests of the installed module: those a headband
would send, for feeding ``NocturneDevice.receive_data``, and a host's request that the simulated
headband records and leaves unanswered, for ``ble_write_value``."""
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


def at_command_frame(tag: int, length: int) -> tuple[bytes, str]:
    """A whole AT command request of about `length` characters (`tag` repeated), which the
    headband records and leaves unanswered, and its text."""
    pb = load()
    text = f"{tag:06d}" * (length // 6)
    message = pb.AppMain(msg_id=tag, at_cmd=pb.AtCommand(cmd=1, str_value=text))
    return build_frame(message.SerializeToString(), 2, APP, MCU), text

"""Synchronous functions and NocturneDevice's device-state methods, against the C++ state."""
import os
import subprocess
import sys
import uuid

import pytest

import restiva_sdk
from fakes.frames import FrameReader, MCU
from restiva_sdk import ContactState, MsgType, NocturneDevice
from support.host_frames import bt_frame, mcu_frame
from support.nocturne_pb import load
from support.paths import ROOT

NOT_INTEGER = "'str' object cannot be interpreted as an integer"
OUT_OF_RANGE = "out of range integral type conversion attempted"


def new_id() -> str:
    """A device id no other test has used: the state caches live for the whole process."""
    return f"hci0/dev_{uuid.uuid4().hex[:12].upper()}"


# (call, args, kwargs, error, message); message None: the interpreter's own wording.
ARGUMENT_ERRORS = [
    (NocturneDevice.set_device_type, ("x", 7), {}, TypeError,
     "argument 'msg_type': 'int' object is not an instance of 'MsgType'"),
    (NocturneDevice.set_device_type, ("x", ContactState.Contact), {}, TypeError,
     "argument 'msg_type': 'ContactState' object is not an instance of 'MsgType'"),
    (NocturneDevice.set_contact_state, ("x", 2), {}, TypeError,
     "argument 'state': 'int' object is not an instance of 'ContactState'"),
    (NocturneDevice.get_device_sn, (None,), {}, TypeError, "argument 'id': 'None' is not an instance of 'str'"),
    (restiva_sdk.get_device_name, (b"x",), {}, TypeError,
     "argument 'device_id': 'bytes' object is not an instance of 'str'"),
    (restiva_sdk.set_device_name, ("x", 5), {}, TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
    (restiva_sdk.init_db, ("\ud800",), {}, UnicodeEncodeError, None),
    (restiva_sdk.build_start_eeg, (-1,), {}, OverflowError, OUT_OF_RANGE),
    (restiva_sdk.build_start_eeg, (2 ** 32,), {}, OverflowError, OUT_OF_RANGE),
    (restiva_sdk.build_start_eeg, (2 ** 70,), {}, OverflowError, None),
    (restiva_sdk.build_start_eeg, ("1",), {}, TypeError, f"argument 'notch_filter': {NOT_INTEGER}"),
    (restiva_sdk.build_start_eeg, (1.5,), {}, TypeError,
     "argument 'notch_filter': 'float' object cannot be interpreted as an integer"),
    (NocturneDevice.receive_data, ("x", [1, 256]), {}, OverflowError, OUT_OF_RANGE),
    (NocturneDevice.receive_data, ("x", [-1]), {}, OverflowError, OUT_OF_RANGE),
    (NocturneDevice.receive_data, ("x", "KVTQ"), {}, TypeError, "argument 'data': 'str' cannot be taken as a list"),
    (NocturneDevice.receive_data, ("x", 5), {}, TypeError,
     "argument 'data': 'int' object is not an instance of 'Sequence'"),
    (NocturneDevice.receive_data, ("x", [1, "a"]), {}, TypeError, f"argument 'data': {NOT_INTEGER}"),
    (restiva_sdk.get_device_name, (), {}, TypeError, "get_device_name() missing 1 required positional argument: 'device_id'"),
    (restiva_sdk.set_device_name, (), {}, TypeError,
     "set_device_name() missing 2 required positional arguments: 'device_id' and 'name'"),
    (NocturneDevice.set_device_name, (), {"name": "n"}, TypeError,
     "NocturneDevice.set_device_name() missing 1 required positional argument: 'id'"),
    (restiva_sdk.set_device_name, ("a", "b", "c"), {}, TypeError,
     "set_device_name() takes 2 positional arguments but 3 were given"),
    (NocturneDevice.get_device_type, ("a", "b"), {}, TypeError,
     "NocturneDevice.get_device_type() takes 1 positional arguments but 2 were given"),
    (restiva_sdk.get_device_name, ("a",), {"device_id": "a"}, TypeError,
     "get_device_name() got multiple values for argument 'device_id'"),
    (restiva_sdk.get_device_name, (), {"id": "a"}, TypeError, "get_device_name() got an unexpected keyword argument 'id'"),
    (restiva_sdk.is_scanning, (1,), {}, TypeError, None),
    (restiva_sdk.build_stop_eeg, (), {"x": 1}, TypeError, None),
]


@pytest.mark.parametrize("call, args, kwargs, error, message", ARGUMENT_ERRORS)
def test_argument_errors(call, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        call(*args, **kwargs)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


def test_a_prefixed_conversion_error_keeps_the_original_as_its_cause():
    with pytest.raises(TypeError) as raised:
        restiva_sdk.build_start_eeg("1")
    assert isinstance(raised.value.__cause__, TypeError)
    assert str(raised.value.__cause__) == NOT_INTEGER


def test_missing_names_of_three_are_joined_with_a_final_and():
    if not hasattr(NocturneDevice, "set_heat_options"):
        pytest.skip("the awaitable device methods are not registered yet")
    with pytest.raises(TypeError, match=r"^NocturneDevice.set_heat_options\(\) missing 3 required positional "
                                        r"arguments: 'device_id', 'level', and 'duration'$"):
        NocturneDevice.set_heat_options()


def test_a_refused_argument_changes_nothing():
    device = new_id()
    NocturneDevice.set_device_type(device, MsgType.Sonnet)
    with pytest.raises(TypeError):
        NocturneDevice.set_device_type(device, 7)
    assert NocturneDevice.get_device_type(device) is MsgType.Sonnet


def test_unknown_device_has_defaults():
    device = new_id()
    assert NocturneDevice.get_device_type(device) is MsgType.Nocturne
    assert NocturneDevice.get_contact_state(device) is ContactState.Unknown
    for read in (NocturneDevice.get_device_orientation, NocturneDevice.get_device_sn,
                 NocturneDevice.get_mcu_fw_version, NocturneDevice.get_bt_fw_version,
                 NocturneDevice.get_device_name, restiva_sdk.get_device_name):
        assert read(device) is None


@pytest.mark.parametrize("model, sn, supported", [
    (MsgType.Nocturne, None, False), (MsgType.Nocturne, "SN0001", True), (MsgType.Nocturne, "tmx26g0001", False),
    (MsgType.Vela, "SN0001", False),
])
def test_orientation_and_imu_support(model, sn, supported):
    device = new_id()
    NocturneDevice.set_device_type(device, model)
    if sn is not None:
        NocturneDevice.set_device_sn(device, sn)
    assert NocturneDevice.supports_orientation(device) is supported
    assert NocturneDevice.supports_imu(device) is supported


def test_state_setters_and_getters_by_position_and_keyword():
    device = new_id()
    NocturneDevice.set_device_type(id=device, msg_type=MsgType.Vela)
    NocturneDevice.set_contact_state(device, state=ContactState.Contact)
    NocturneDevice.set_device_sn(device, "TMX26G0001")
    restiva_sdk.set_device_name(device_id=device, name="Restiva-3a5f8")
    assert NocturneDevice.get_device_type(device) is MsgType.Vela
    assert NocturneDevice.get_contact_state(id=device) is ContactState.Contact
    assert NocturneDevice.get_device_sn(device) == "TMX26G0001"
    assert NocturneDevice.get_device_name(device) == restiva_sdk.get_device_name(device) == "Restiva-3a5f8"
    assert restiva_sdk.get_device_short_name(device) == NocturneDevice.get_device_short_name(device) == "3A5F8"


def test_short_name_without_a_name_is_the_ids_tail():
    assert restiva_sdk.get_device_short_name("hci0/dev_AA_BB_CC_dd_ee") == NocturneDevice.get_device_short_name(
        "hci0/dev_AA_BB_CC_dd_ee") == "DD_EE"


def state_frames():
    pb = load()

    def contact(m):
        m.ir_data.lead_on = True

    def board(m):
        m.board_cfg_resp.sn = "SN-1234"
        m.board_cfg_resp.fw_version = "1.2.3"

    def pose(m):
        m.device_pose.backward = True

    def bt_board(m):
        m.board_cfg_resp.fw_version = "bt-9.9"

    assert pb  # the codec compiles
    return mcu_frame(contact) + mcu_frame(board) + mcu_frame(pose) + bt_frame(bt_board)


def read_state(device):
    return (NocturneDevice.get_contact_state(device), NocturneDevice.get_device_sn(device),
            NocturneDevice.get_mcu_fw_version(device), NocturneDevice.get_bt_fw_version(device),
            NocturneDevice.get_device_orientation(device))


@pytest.mark.parametrize("form", [bytes, bytearray, list, tuple])
def test_receive_data_updates_the_state_cache(form):
    device = new_id()
    NocturneDevice.receive_data(device, form(state_frames()))
    assert read_state(device) == (ContactState.Contact, "SN-1234", "1.2.3", "bt-9.9", True)
    assert NocturneDevice.get_contact_state(device) is ContactState.Contact


def test_receive_data_assembles_frames_split_across_calls():
    device = new_id()
    data = state_frames()
    for start in range(0, len(data), 7):
        NocturneDevice.receive_data(device, data[start:start + 7])
    assert read_state(device) == (ContactState.Contact, "SN-1234", "1.2.3", "bt-9.9", True)


def test_receive_data_of_a_damaged_frame_only_logs():
    device = new_id()
    frame = bytearray(mcu_frame(lambda m: setattr(m.ir_data, "lead_on", True)))
    frame[-1] ^= 0xFF
    assert NocturneDevice.receive_data(device, frame) is None
    assert NocturneDevice.receive_data(device, b"") is None
    assert NocturneDevice.get_contact_state(device) is ContactState.Unknown


def decode_request(frame: bytes):
    frames = FrameReader().feed(frame)
    assert len(frames) == 1 and frames[0].project_id == 2 and frames[0].destination == MCU
    request = load().AppMain()
    request.ParseFromString(frames[0].payload)
    return request


def test_eeg_requests_are_framed_with_fresh_msg_ids():
    start = decode_request(restiva_sdk.build_start_eeg(notch_filter=4294967295))
    again = decode_request(restiva_sdk.build_start_eeg(0))
    stop = decode_request(restiva_sdk.build_stop_eeg())
    assert start.afe_cfg.notch_filter == 4294967295
    assert start.afe_cfg.channel_subscriptions == b"\x01"
    assert again.msg_id != start.msg_id and stop.msg_id != again.msg_id
    assert stop.HasField("afe_cfg") and stop.afe_cfg.channel_subscriptions == b"\x00"
    assert isinstance(restiva_sdk.build_stop_eeg(), bytes)


def test_is_scanning_before_any_scan():
    assert restiva_sdk.is_scanning() is False


def test_init_db_creates_the_database(tmp_path):
    path = tmp_path / "records.db"
    assert restiva_sdk.init_db(str(path)) is None
    assert path.exists()


def test_init_db_failure_raises_runtime_error(tmp_path):
    with pytest.raises(RuntimeError, match=r"^unable to open database file \(code 14\)$"):
        restiva_sdk.init_db(str(tmp_path))


FEEDING_THREADS = """
import logging, threading
from restiva_sdk import NocturneDevice
from support.host_frames import mcu_frame

logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
frame = mcu_frame(lambda m: setattr(m.board_cfg_resp, "fw_version", "9"))
damaged = frame[:-1] + bytes([frame[-1] ^ 0xFF])

def feed():
    for _ in range(200):
        NocturneDevice.receive_data("hci0/dev_SHARED", damaged)
        NocturneDevice.get_contact_state("hci0/dev_SHARED")

threads = [threading.Thread(target=feed) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("done")
"""


def test_feeding_from_threads_while_logging_through_python_does_not_deadlock():
    """Parser code logs through Python's logging (taking the interpreter lock) while it holds
    the parser's lock; host threads feeding the same device must not hold the interpreter lock
    while they wait for that lock. A deadlock would hang the interpreter, so it runs apart."""
    run = subprocess.run([sys.executable, "-c", FEEDING_THREADS], capture_output=True, text=True, timeout=60,
                         cwd=ROOT, env={**os.environ, "PYTHONPATH": str(ROOT / "tests")})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "done"

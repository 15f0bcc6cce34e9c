"""The record classes as the host receives them: EEGData and PySleepData through their
callbacks (fed by frames given to receive_data), and the class-level surface of all four."""
import asyncio
import queue
import struct
import uuid

import pytest

import restiva_sdk
from support.host_frames import mcu_frame
from support.sdk_host import Recorder

needs_data_callbacks = pytest.mark.skipif(
    not hasattr(restiva_sdk, "set_eeg_data_callback"), reason="the data callback setters are not registered yet")


def deliveries(setter):
    """Registers a callback that queues its arguments; unregisters it afterwards."""
    received = queue.Queue()
    setter(lambda device_id, data: received.put((device_id, data)))
    return received


def deliver(setter, build):
    """Feeds one frame to a new device id and gives the one record its callback receives."""
    received = deliveries(setter)
    device = f"hci0/dev_{uuid.uuid4().hex[:12].upper()}"
    try:
        restiva_sdk.NocturneDevice.receive_data(device, mcu_frame(build))
        device_id, record = received.get(timeout=5)
    finally:
        setter(None)
    assert device_id == device
    return record


def eeg(samples: bytes, seq_num=0, is_filtered=False, lead_off_status=0):
    def build(m):
        m.afe_data.seq_num = seq_num
        m.afe_data.is_filtered = is_filtered
        m.afe_data.lead_off_status = lead_off_status
        m.afe_data.channel_adc_value.append(samples)
    return deliver(restiva_sdk.set_eeg_data_callback, build)


@needs_data_callbacks
@pytest.mark.parametrize("samples, seq_num, is_filtered, lead_off, text", [
    (b"", 0, False, 0, "EEGData(seq_num=0, is_filtered=false, lead_off_status=0, num_voltages=0)"),
    (bytes(384), 4294967295, True, 2,
     "EEGData(seq_num=4294967295, is_filtered=true, lead_off_status=2, num_voltages=128)"),
])
def test_eeg_data_fields_and_text_form(samples, seq_num, is_filtered, lead_off, text):
    data = eeg(samples, seq_num, is_filtered, lead_off)
    assert type(data) is restiva_sdk.EEGData
    assert repr(data) == str(data) == text
    assert (data.seq_num, data.is_filtered, data.lead_off_status) == (seq_num, is_filtered, lead_off)
    assert len(data.eeg_voltages) == len(samples) // 3


@needs_data_callbacks
def test_eeg_voltages_are_exact_float32_values_in_a_new_list_each_read():
    data = eeg(bytes([0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01]))
    voltages = data.eeg_voltages
    assert len(voltages) == 3 and voltages[0] > 0 > voltages[1] and voltages[2] > 0
    assert all(struct.unpack("f", struct.pack("f", v))[0] == v for v in voltages)
    voltages.append(1.0)
    assert data.eeg_voltages == voltages[:3]
    assert data.eeg_voltages is not data.eeg_voltages


@needs_data_callbacks
def test_sleep_data_fields_in_order():
    def build(m):
        d = m.sleep_data
        d.seq_num, d.sleep_state, d.posture, d.ces_value = 4294967295, 3, 2, 11
        d.ces_duration, d.music_duration, d.fall_asleep_value, d.eeg_value, d.heat_duration = 12, 99, 13, 14, 15

    data = deliver(restiva_sdk.set_sleep_data_callback, build)
    assert type(data).__name__ == "PySleepData" and type(data).__module__ == "builtins"
    fields = ["seq_num", "sleep_state", "posture", "ces_value", "ces_duration", "fall_asleep_value", "eeg_value",
              "heat_duration"]
    assert [getattr(data, f) for f in fields] == [4294967295, 3, 2, 11, 12, 13, 14, 15]
    assert {name for name in dir(data) if not name.startswith("_")} == set(fields)
    assert type(data).__doc__ is None
    assert repr(data).startswith("<builtins.PySleepData object at 0x")
    with pytest.raises(TypeError):
        type(data)()
    with pytest.raises(AttributeError):
        data.seq_num = 1


@needs_data_callbacks
def test_records_are_read_only_and_compare_by_identity():
    data = eeg(b"\x00\x00\x01", seq_num=7)
    for name, value in [("seq_num", 1), ("eeg_voltages", []), ("extra", 1)]:
        with pytest.raises(AttributeError):
            setattr(data, name, value)
    assert data == data and hash(data) == hash(data)
    assert data != eeg(b"\x00\x00\x01", seq_num=7)


PROPERTIES = [
    (restiva_sdk.ScanResult, {
        "id": None, "name": None, "rssi": None,
        "service_uuids": "Service UUIDs advertised by the device (used for automatic device type detection)"}),
    (restiva_sdk.EEGData, {
        "seq_num": "Sequence number, increments with each data packet",
        "is_filtered": "Whether filtering is enabled (removes power line interference)",
        "lead_off_status": "Lead-off status: 0=unknown, 1=electrode connected, 2=electrode detached",
        "eeg_voltages": "EEG voltage values (Fp1-Fp2 potential difference) in \u00b5V"}),
    (restiva_sdk.BLEDeviceInfo, dict.fromkeys(["manufacturer", "model", "serial", "hardware", "firmware"])),
]


@pytest.mark.parametrize("cls, properties", PROPERTIES)
def test_classes_have_exactly_their_documented_read_only_properties(cls, properties):
    assert {name for name in dir(cls) if not name.startswith("_")} == set(properties)
    for name, doc in properties.items():
        descriptor = cls.__dict__[name]
        assert descriptor.__doc__ == doc
        assert getattr(descriptor, "__set__", None) is not None  # a data descriptor that refuses writes
    with pytest.raises(TypeError, match="cannot create"):
        cls()


@pytest.mark.skipif(not hasattr(restiva_sdk, "start_scan_with_uuids"), reason="the scan awaitables are not registered yet")
def test_scan_result_from_a_scan(bluez):
    path = bluez.add_headband("AA:BB:CC:5C:A0:01", model="sonnet", name="Restiva-5CA01", rssi=-70)
    device_id = path.removeprefix("/org/bluez/")
    discovered = Recorder()

    async def scan():
        restiva_sdk.set_device_discovered_callback(discovered)
        await restiva_sdk.start_scan_with_uuids([restiva_sdk.SONNET_SERVICE_UUID])
        try:
            calls = await discovered.until(lambda calls: any(r.id == device_id for r, in calls))
        finally:
            await restiva_sdk.stop_scan()
        return next(r for r, in calls if r.id == device_id)

    result = asyncio.run(scan())
    assert type(result) is restiva_sdk.ScanResult
    assert (result.id, result.name, result.rssi) == (device_id, "Restiva-5CA01", -70)
    uuids = result.service_uuids
    assert uuids == [restiva_sdk.SONNET_SERVICE_UUID]
    uuids.append("changed")
    assert result.service_uuids == [restiva_sdk.SONNET_SERVICE_UUID]
    assert repr(result).startswith("<builtins.ScanResult object at 0x")
    with pytest.raises(AttributeError):
        result.name = "other"

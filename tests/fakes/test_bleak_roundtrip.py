"""bleak, a BlueZ client we did not write, drives the fake end to end: the acceptance test of
the fake's BlueZ shape (scan with a filter, connect, services, read, notify, writes, disconnect),
with BlueZ's battery plugin (the default: no Battery Service for GATT clients) and without it."""
import asyncio

import pytest
from bleak import BleakClient, BleakScanner

from fakes.frames import APP, MCU, FrameReader, build_frame
from fakes.gatt_profiles import BATTERY_LEVEL, DEVICE_INFO_CHARS, MODELS, notify_char_uuid, write_char_uuid
from support.nocturne_pb import load

pb = load()
SONNET_UUID = MODELS["sonnet"][1]
DEV1 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"


@pytest.mark.parametrize("battery_plugin", [True, False], ids=["stock", "without-battery-plugin"])
def test_bleak_scans_connects_reads_notifies_writes_and_disconnects(fake_bluez, battery_plugin):
    fake = fake_bluez.fake
    fake.set_battery_plugin(battery_plugin)
    fake.add_headband("AA:BB:CC:DD:EE:01", model="sonnet", name="Sonnet-01", rssi=-55, battery=64)
    fake.add_device("AA:BB:CC:DD:EE:02", name="Other", uuids=["180d"])

    async def scenario():
        found = await BleakScanner.discover(timeout=0.5, service_uuids=[SONNET_UUID], return_adv=True)
        [(device, adv)] = found.values()
        received = []
        reader = FrameReader()
        async with BleakClient(device) as client:
            services = {s.uuid: sorted(c.uuid for c in s.characteristics) for s in client.services}
            await client.start_notify(notify_char_uuid("sonnet"), lambda _, data: received.extend(reader.feed(data)))
            battery = None
            if not battery_plugin:
                battery = await client.read_gatt_char(BATTERY_LEVEL)
                await client.start_notify(BATTERY_LEVEL, lambda _, data: received.append(bytes(data)))
            request = pb.AppMain(msg_id=3, board_cfg=pb.BoardConfig(get_info=True))
            frame = build_frame(request.SerializeToString(), 15, APP, MCU)
            await client.write_gatt_char(write_char_uuid("sonnet"), frame, response=False)
            await client.write_gatt_char(write_char_uuid("sonnet"), frame, response=True)
            fake.set_battery(DEV1, 63)
            for _ in range(100):
                if len(received) == (2 if battery_plugin else 3):
                    break
                await asyncio.sleep(0.02)
            connected_inside = fake.device_connected(DEV1)
        return device, adv, services, battery, received, connected_inside

    device, adv, services, battery, received, connected_inside = asyncio.run(asyncio.wait_for(scenario(), 30))
    assert (device.address, device.name, adv.rssi) == ("AA:BB:CC:DD:EE:01", "Sonnet-01", -55)
    assert SONNET_UUID in adv.service_uuids
    assert services[SONNET_UUID] == sorted([write_char_uuid("sonnet"), notify_char_uuid("sonnet")])
    assert services["0000180a-0000-1000-8000-00805f9b34fb"] == sorted(DEVICE_INFO_CHARS.values())
    if battery_plugin:
        assert "0000180f-0000-1000-8000-00805f9b34fb" not in services
    else:
        assert services["0000180f-0000-1000-8000-00805f9b34fb"] == [BATTERY_LEVEL]
        assert battery == bytearray([64])
        assert bytes([63]) in received
    replies = [pb.MainApp.FromString(f.payload) for f in received if not isinstance(f, bytes)]
    assert [(r.msg_id, r.board_cfg_resp.sn) for r in replies] == [(3, "SN0001"), (3, "SN0001")]
    writes = [c["args"][1].get("type") for c in fake.call_log(member="WriteValue")]
    assert writes == ["command", "request"]
    assert connected_inside and not fake.device_connected(DEV1)

"""The Bluetooth link through the installed module against a stock BlueZ (the fake's default):
several headbands streaming while one of them is lost, the battery level through BlueZ's battery
plugin (and through plain GATT) delivered once per level, a stop_scan that overlaps a start, and
the reports of failed connections."""
import asyncio
from collections import Counter

import pytest

import restiva_sdk as sdk
from support.sdk_host import Recorder, connect

D = sdk.NocturneDevice
State = sdk.ConnectionState


def run(coro):
    return asyncio.run(coro)


def test_losing_one_headband_leaves_the_others_streaming_everything(bluez):
    packets = Recorder()
    sdk.set_eeg_data_callback(packets)

    async def main():
        bands = [await connect(sdk, bluez, f"AA:BB:CC:0C:00:0{i}") for i in (1, 2, 3)]
        bluez.disconnect_remote("/org/bluez/" + bands[0][0])  # the first connected: its rules are the oldest
        await asyncio.sleep(0.3)
        for _, peer in bands[1:]:
            peer.stream_eeg(count=200, interval=0)
        await packets.until(lambda calls: len(calls) >= 400, timeout=20)
        await asyncio.sleep(0.2)  # room for more to show up
        return [device_id for device_id, _ in bands]

    ids = run(main())
    assert Counter(device_id for device_id, _ in packets.calls) == {ids[1]: 200, ids[2]: 200}


@pytest.mark.parametrize("battery_plugin", [True, False], ids=["stock", "without-battery-plugin"])
def test_battery_levels_reach_the_callback_once_and_at_most_100(bluez, battery_plugin, request):
    bluez.set_battery_plugin(battery_plugin)
    request.addfinalizer(lambda: bluez.set_battery_plugin(True))
    levels = Recorder()
    sdk.set_battery_level_callback(levels)

    async def main():
        device_id, _ = await connect(sdk, bluez, f"AA:BB:CC:0C:01:0{int(battery_plugin)}", battery=70)
        await asyncio.sleep(0.2)
        on_connect = levels.calls
        assert await D.read_device_battery(device_id) == ()
        for level in (150, 65):
            bluez.set_battery("/org/bluez/" + device_id, level)
        await levels.until(lambda calls: len(calls) >= 3)
        await asyncio.sleep(0.2)
        return device_id, on_connect

    device_id, on_connect = run(main())
    assert on_connect == [(device_id, 70)]
    assert levels.calls == [(device_id, 70), (device_id, 70), (device_id, 65)]


def test_stop_scan_overlapping_a_start_leaves_no_discovery_behind(bluez):
    bluez.inject_fault("Set", delay=0.3)  # powering the adapter takes a while
    hci0 = bluez.adapters["hci0"]

    async def main():
        async def stop_soon():
            await asyncio.sleep(0.1)
            await sdk.stop_scan()
        await asyncio.gather(sdk.start_scan_with_uuids([]), stop_soon())
        after_overlap = sdk.is_scanning(), hci0.props["Discovering"]
        await sdk.start_scan_with_uuids([])
        restarted = sdk.is_scanning(), hci0.props["Discovering"]
        await sdk.stop_scan()
        return after_overlap, restarted, (sdk.is_scanning(), hci0.props["Discovering"])

    assert run(main()) == ((False, False), (True, True), (False, False))


def test_a_failed_connection_reports_disconnected_once(bluez):
    states = Recorder()
    sdk.set_connection_state_callback(states)
    path = bluez.add_headband("AA:BB:CC:0C:05:01", known=True, notify_flags=["indicate"])  # no notify characteristic
    device_id = path.removeprefix("/org/bluez/")

    async def main():
        await sdk.connect_ble(device_id)
        await states.until(lambda calls: len(calls) >= 2)
        await asyncio.sleep(0.3)  # room for a second report

    run(main())
    assert states.calls == [(device_id, State.Connecting), (device_id, State.Disconnected)]
    assert not bluez.device_connected(path)


def test_connect_answered_before_the_services_are_resolved_waits_for_them(bluez, request):
    bluez.set_timing(resolve_delay=0.2)  # a stock BlueZ answers Connect before the services
    request.addfinalizer(lambda: bluez.set_timing(resolve_delay=0.0))
    states = Recorder()
    sdk.set_connection_state_callback(states)
    device_id, _ = run(connect(sdk, bluez, "AA:BB:CC:0C:05:02"))
    assert states.calls == [(device_id, State.Connecting), (device_id, State.Connected)]
    assert D.get_device_type(device_id) is sdk.MsgType.Nocturne

"""Through the installed module against the fake BlueZ: writes within the limits of each write
type at both common link MTUs, the headbands reported Disconnected when bluetoothd dies, and the
module following bluetoothd's return (the adapter's state, each later link end, once)."""
import asyncio

import pytest

import restiva_sdk as sdk
from support.sdk_host import LogRecords, Recorder, connect

State = sdk.ConnectionState


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("mtu", [517, 247])
def test_writes_of_either_type_arrive_whole_and_in_order(bluez, mtu, request):
    bluez.set_timing(mtu=mtu)
    request.addfinalizer(lambda: bluez.set_timing(mtu=517))
    device_id, _ = run(connect(sdk, bluez, f"AA:BB:CC:0C:06:{mtu % 256:02X}"))
    path = "/org/bluez/" + device_id

    async def write(data, without_response):
        bluez.clear_call_log()
        assert await sdk.ble_write_value(device_id, data, without_response) == ()
        return [(bytes(c["args"][0]), c["args"][1]["type"]) for c in bluez.call_log(member="WriteValue")
                if c["path"].startswith(path + "/")]

    with LogRecords("qv_ble_core") as log:
        for without_response, kind, limit in ((True, "command", 514), (False, "request", 512)):
            for size in (244, 512, 513, 514, 515, 1028):
                data = bytes((i * 7 + size) % 256 for i in range(size))
                chunks = run(write(data, without_response))
                assert {k for _, k in chunks} == {kind}
                assert max(len(c) for c, _ in chunks) == min(size, limit, mtu - 3), (kind, size)
                assert b"".join(c for c, _ in chunks) == data, (kind, size)
        assert log.messages("Write value process failed") == []


def test_headbands_connected_when_bluez_dies_are_reported_disconnected_once(bluez, request):
    states = Recorder()
    sdk.set_connection_state_callback(states)
    ids = [run(connect(sdk, bluez, f"AA:BB:CC:0C:07:0{i}"))[0] for i in (1, 2)]

    def restart():  # bluetoothd back for the tests after this one, once the module has followed it
        back = Recorder()
        sdk.set_adapter_state_callback(back)
        bluez.start_daemon()
        run(back.until())
    request.addfinalizer(restart)

    async def main():
        await states.until(lambda calls: len(calls) >= 4)
        before = len(states.calls)
        bluez.stop_daemon()
        await states.until(lambda calls: len(calls) >= before + 2)
        await asyncio.sleep(0.3)  # room for a second report
        return states.calls[before:]

    reports = [call for call in run(main()) if call[0] in ids]  # earlier tests' headbands are reported too
    assert sorted(reports) == sorted((device_id, State.Disconnected) for device_id in ids)


# How a link ends after bluetoothd came back: (name, what the host or BlueZ does).
LINK_ENDS = {
    "headband-drops-it": lambda bluez, path: bluez.disconnect_remote(path),
    "disconnect_ble": None,  # the host's own disconnect
    "adapter-off-and-on": lambda bluez, path: (bluez.set_powered("hci0", False), bluez.set_powered("hci0", True)),
    "device-removed": lambda bluez, path: bluez.remove_device(path),
}


@pytest.mark.parametrize("initialize_again", [False, True], ids=["followed", "initialized-again"])
@pytest.mark.parametrize("end", LINK_ENDS, ids=list(LINK_ENDS))
def test_after_bluez_restarts_the_adapter_state_and_each_link_end_are_reported_once(bluez, end, initialize_again):
    states, adapter = Recorder(), Recorder()
    sdk.set_connection_state_callback(states)
    sdk.set_adapter_state_callback(adapter)
    address = f"AA:BB:CC:0C:08:{list(LINK_ENDS).index(end) * 2 + initialize_again:02X}"
    power = [("PoweredOff",), ("PoweredOn",)] if end == "adapter-off-and-on" else []

    async def main():
        bluez.stop_daemon()
        await adapter.until(lambda calls: len(calls) >= 1)
        bluez.start_daemon()
        if initialize_again:
            await sdk.initialize_central_adapter()
        await adapter.until(lambda calls: len(calls) >= 2)
        device_id, _ = await connect(sdk, bluez, address)
        path = "/org/bluez/" + device_id
        if LINK_ENDS[end] is None:
            await sdk.disconnect_ble(device_id)
        else:
            LINK_ENDS[end](bluez, path)
        await states.until(lambda calls: (device_id, State.Disconnected) in calls)
        await adapter.until(lambda calls: len(calls) >= 2 + len(power))
        await asyncio.sleep(0.3)  # room for a second report
        return device_id

    device_id = run(main())
    link = [State.Connecting, State.Connected] + [State.Disconnecting] * (LINK_ENDS[end] is None) + [State.Disconnected]
    assert [state for d, state in states.calls if d == device_id] == link
    assert adapter.calls == [("Unknown",), ("PoweredOn",)] + power


def test_an_adapter_that_bluez_registers_after_its_return_is_found_and_its_state_reported(bluez):
    adapter = Recorder()
    sdk.set_adapter_state_callback(adapter)

    async def main():
        bluez.stop_daemon()
        await adapter.until(lambda calls: len(calls) >= 1)
        bluez.remove_adapter("hci0")
        bluez.start_daemon()  # as bluetoothd does: its name first, its adapters once the kernel lists them
        await asyncio.sleep(0.2)
        bluez.add_adapter("hci0", powered=False)
        await adapter.until(lambda calls: len(calls) >= 2)
        bluez.set_powered("hci0", True)
        await adapter.until(lambda calls: len(calls) >= 3)
        await connect(sdk, bluez, "AA:BB:CC:0C:09:01")
        await asyncio.sleep(0.3)  # room for a second report

    run(main())
    assert adapter.calls == [("Unknown",), ("PoweredOff",), ("PoweredOn",)]

"""Through the installed module against the fake BlueZ: the host's last connection report equals
the link however late the adapter's event listener hands a link's end on; each event reaches
the host once across a second initialisation; the listener follows BlueZ's return through
failed listings; an initialisation whose BlueZ left fails; a disconnect that BlueZ's departure
ended logs no error."""
import asyncio
import itertools
import logging

import pytest

import restiva_sdk as sdk
from support.sdk_host import WAIT_S, LogRecords, Recorder, connect

State = sdk.ConnectionState
HELD_S = 1.0  # how long the listener is kept waiting for BlueZ
ADDRESSES = itertools.count()  # of the other headbands, one each


def run(coro):
    return asyncio.run(coro)


def reports_of(recorder: Recorder, device_id: str) -> list:
    return [state for d, state in recorder.calls if d == device_id]


async def bluez_back(bluez, adapter: Recorder) -> None:
    """bluetoothd starts again; returns once the module has reported the adapter's state."""
    before = len(adapter.calls)
    bluez.start_daemon()
    await adapter.until(lambda calls: len(calls) > before, timeout=WAIT_S + HELD_S)


# Ways to keep the event listener behind the bus while the host acts: each starts the lag and
# returns what to await for the listener to catch up.
async def _discovery_lookup(bluez, adapter):
    """During a scan, the listener waits for BlueZ's answer about a device that advertised."""
    other = bluez.add_headband(f"AA:BB:CC:0C:11:{next(ADDRESSES):02X}", known=True)
    sdk.set_device_discovered_callback(lambda result: None)
    await sdk.start_scan_with_uuids([])
    bluez.inject_fault("GetAll", other, delay=HELD_S)
    bluez.advertise(other, -40)
    await asyncio.sleep(0.1)

    async def caught_up():
        await asyncio.sleep(HELD_S)
        await sdk.stop_scan()
    return caught_up()


async def _relisting_after_bluez_returns(bluez, adapter):
    """bluetoothd restarts, and the listener's listing of its objects is answered late."""
    before = len(adapter.calls)
    bluez.stop_daemon()
    await adapter.until(lambda calls: len(calls) > before)
    bluez.inject_fault("GetManagedObjects", delay=HELD_S)
    bluez.start_daemon()
    await asyncio.sleep(0.1)
    return adapter.until(lambda calls: len(calls) > before + 1, timeout=WAIT_S + HELD_S)


async def _reinitialisation(bluez, adapter):
    """The host initialises the adapter again, and BlueZ answers its listing late."""
    bluez.inject_fault("GetManagedObjects", delay=HELD_S)
    initialized = asyncio.ensure_future(sdk.initialize_central_adapter())
    await asyncio.sleep(0.1)
    return initialized


LAGS = {"discovery-lookup": _discovery_lookup, "relisting-after-bluez-returns": _relisting_after_bluez_returns,
        "reinitialisation": _reinitialisation}


@pytest.mark.parametrize("lag", LAGS)
def test_a_link_end_the_listener_hands_on_late_is_not_reported_after_a_newer_connected(bluez, lag):
    states, adapter = Recorder(), Recorder()
    sdk.set_connection_state_callback(states)
    sdk.set_adapter_state_callback(adapter)
    address = f"AA:BB:CC:0C:10:{list(LAGS).index(lag):02X}"

    async def main():
        device_id, _ = await connect(sdk, bluez, address)
        path = "/org/bluez/" + device_id
        caught_up = await LAGS[lag](bluez, adapter)
        if not bluez.device_connected(path):  # the links died with bluetoothd
            await sdk.connect_ble(device_id)
        # The headband drops the link, and the host connects again at once (a keep-connected timer).
        bluez.disconnect_remote(path)
        await sdk.connect_ble(device_id)
        assert bluez.device_connected(path)
        await caught_up
        await asyncio.sleep(0.3)  # room for a late report
        assert reports_of(states, device_id)[-1] == State.Connected
        # An end newer than the host's last report still reaches it.
        bluez.disconnect_remote(path)
        await states.until(lambda calls: reports_of(states, device_id)[-1] == State.Disconnected)

    run(main())


# Events that a second initialisation could hand on twice: each makes one and returns the
# recorder that hears it and the calls it must hear from now on.
async def _power_cycle(bluez, adapter, found):
    bluez.set_powered("hci0", False)
    bluez.set_powered("hci0", True)
    return adapter, [("PoweredOff",), ("PoweredOn",)]


async def _advertisement(bluez, adapter, found):
    bluez.advertise(found.other, -40)
    return found, [(found.other.removeprefix("/org/bluez/"),)]


@pytest.mark.parametrize("late", [0.0, 0.4], ids=["natural", "listing-answered-late"])
@pytest.mark.parametrize("event", [_power_cycle, _advertisement], ids=["power-cycle", "advertisement"])
def test_a_second_initialisation_hands_each_event_on_once(bluez, event, late):
    adapter, found = Recorder(), Recorder()
    found.other = bluez.add_headband(f"AA:BB:CC:0C:11:{next(ADDRESSES):02X}", known=True)
    sdk.set_adapter_state_callback(adapter)

    async def main():
        sdk.set_device_discovered_callback(lambda result: found(result.id))
        await sdk.start_scan_with_uuids([])
        await asyncio.sleep(0.2)  # discoveries of the scan's start are in
        before = {adapter: len(adapter.calls), found: len(found.calls)}
        if late:
            bluez.inject_fault("GetManagedObjects", delay=late)
        initialized = asyncio.ensure_future(sdk.initialize_central_adapter())
        await asyncio.sleep(late / 4)
        recorder, heard = await event(bluez, adapter, found)
        await initialized
        await asyncio.sleep(0.3)  # room for a second delivery
        await sdk.stop_scan()
        assert recorder.calls[before[recorder]:] == heard

    run(main())


def test_a_failed_listing_after_bluez_returns_is_tried_again_until_it_succeeds(bluez):
    states, adapter = Recorder(), Recorder()
    sdk.set_connection_state_callback(states)
    sdk.set_adapter_state_callback(adapter)

    async def main():
        bluez.stop_daemon()
        await adapter.until(lambda calls: len(calls) >= 1)
        bluez.inject_fault("GetManagedObjects", error="Failed", message="not yet", count=2)
        await bluez_back(bluez, adapter)
        device_id, _ = await connect(sdk, bluez, "AA:BB:CC:0C:12:01")
        bluez.disconnect_remote("/org/bluez/" + device_id)
        await states.until(lambda calls: (device_id, State.Disconnected) in calls)
        return device_id

    with LogRecords("qv_ble_core") as log:
        device_id = run(main())
    assert adapter.calls == [("Unknown",), ("PoweredOn",)]
    failures = log.records_at(logging.WARNING)
    assert [r.getMessage() for r in failures] == [
        "Failed to list BlueZ's adapters after its return: org.bluez.Error.Failed: not yet; next try in 1 s"] * 2
    assert reports_of(states, device_id) == [State.Connecting, State.Connected, State.Disconnected]


def test_an_initialisation_whose_bluez_left_before_it_ended_fails(bluez):
    adapter = Recorder()
    sdk.set_adapter_state_callback(adapter)

    async def main():
        bluez.inject_fault("GetManagedObjects", then_stop=True)  # answered, then bluetoothd dies
        with pytest.raises(RuntimeError, match="^BlueZ left the bus during the initialisation.$"):
            await sdk.initialize_central_adapter()
        await adapter.until(lambda calls: len(calls) >= 1)
        await asyncio.sleep(0.3)  # room for a state reported while BlueZ is away
        assert adapter.calls == [("Unknown",)]
        await bluez_back(bluez, adapter)
        assert adapter.calls == [("Unknown",), ("PoweredOn",)]

    run(main())


async def _disconnect_while_bluez_is_away(bluez, adapter, device_id):
    bluez.stop_daemon()
    await adapter.until(lambda calls: len(calls) >= 1)
    await sdk.disconnect_ble(device_id)


async def _bluez_dies_during_the_disconnect(bluez, adapter, device_id):
    bluez.inject_fault("Disconnect", "/org/bluez/" + device_id, delay=0.3)
    disconnected = asyncio.ensure_future(sdk.disconnect_ble(device_id))
    await asyncio.sleep(0.1)
    bluez.stop_daemon()
    await disconnected


@pytest.mark.parametrize("when", [_disconnect_while_bluez_is_away, _bluez_dies_during_the_disconnect],
                         ids=["bluez-away", "bluez-dies-during-it"])
def test_a_disconnect_that_bluez_left_logs_no_error(bluez, when):
    states, adapter = Recorder(), Recorder()
    sdk.set_connection_state_callback(states)
    sdk.set_adapter_state_callback(adapter)

    async def main():
        device_id, _ = await connect(sdk, bluez, f"AA:BB:CC:0C:13:0{len(when.__name__) % 10}")
        await when(bluez, adapter, device_id)
        await states.until(lambda calls: len(reports_of(states, device_id)) >= 4)
        await bluez_back(bluez, adapter)
        return device_id

    with LogRecords("qv_ble_core") as log:
        device_id = run(main())
    assert log.messages_at(logging.ERROR) == []
    # Connecting, Connected, then the host's Disconnecting and BlueZ's departure in either order
    assert sorted(reports_of(states, device_id)[2:], key=int) == [State.Disconnecting, State.Disconnected]

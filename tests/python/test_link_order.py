"""Through the installed module against the fake BlueZ: a headband's connect and disconnect take
effect in the order the host made them, a connect whose device goes away ends at once, and each
Connecting gets exactly one final report."""
import asyncio
import logging

import pytest

import restiva_sdk as sdk
from support.sdk_host import LogRecords, Recorder, wait_until

State = sdk.ConnectionState
RUNS = 20


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("turn_apart", [False, True], ids=["no-await-between", "one-loop-turn-apart"])
def test_disconnect_right_after_connect_ends_the_link_down_with_disconnected_last(bluez, turn_apart):
    """A user taps Connect, then Cancel: the disconnect takes effect last, whatever the connect
    had reached, and the superseded connect is no error."""
    states = Recorder()
    sdk.set_connection_state_callback(states)
    path = bluez.add_headband(f"AA:BB:CC:0D:00:0{int(turn_apart)}", known=True)
    device_id = path.removeprefix("/org/bluez/")
    cut_short = [State.Connecting, State.Disconnecting, State.Disconnected]
    after_connect = [State.Connecting, State.Connected, State.Disconnecting, State.Disconnected]

    async def once():
        before = len(states.calls)
        connecting = sdk.connect_ble(device_id)
        if turn_apart:
            await asyncio.sleep(0)
        await asyncio.gather(connecting, sdk.disconnect_ble(device_id))
        await states.until(lambda calls: len(calls) > before and calls[-1] == (device_id, State.Disconnected))
        await asyncio.sleep(0.1)  # room for a stray report, or a late link
        return [state for _, state in states.calls[before:]], bluez.device_connected(path)

    with LogRecords("restiva_sdk") as sdk_log, LogRecords("qv_ble_core") as core_log:
        runs = [run(once()) for _ in range(RUNS)]
        errors = sdk_log.messages_at(logging.ERROR) + core_log.messages_at(logging.ERROR)
    ended_down = sum(1 for reports, connected in runs if reports in (cut_short, after_connect) and not connected)
    assert ended_down == RUNS, runs
    assert errors == []


def test_connect_whose_device_is_removed_ends_at_once_and_the_next_connect_works(bluez, request):
    bluez.set_timing(resolve_delay=0.5)  # the link is up, the services still to come
    request.addfinalizer(lambda: bluez.set_timing(resolve_delay=0.0))
    states = Recorder()
    sdk.set_connection_state_callback(states)
    address = "AA:BB:CC:0D:01:01"
    path = bluez.add_headband(address, known=True)
    device_id = path.removeprefix("/org/bluez/")

    async def main():
        connecting = asyncio.ensure_future(sdk.connect_ble(device_id))
        while not bluez.device_connected(path):
            await asyncio.sleep(0.01)
        bluez.remove_device(path)
        removed_at = asyncio.get_running_loop().time()
        await asyncio.wait_for(connecting, 5)
        settled_after = asyncio.get_running_loop().time() - removed_at
        await asyncio.sleep(0.3)  # room for a second report
        reports = list(states.calls)
        bluez.add_headband(address, known=True)
        await sdk.connect_ble(device_id)
        return settled_after, reports, states.calls[len(reports):]

    settled_after, reports, again = run(main())
    assert settled_after < 1
    assert reports == [(device_id, State.Connecting), (device_id, State.Disconnected)]
    assert again == [(device_id, State.Connecting), (device_id, State.Connected)]


def test_bluez_dying_during_a_connect_gives_its_connecting_one_final_report(bluez, request):
    bluez.set_timing(resolve_delay=5)  # BlueZ dies between Connected and the services

    async def initialize():
        await sdk.initialize_central_adapter()

    def restart():  # a new daemon and a new listener for the tests after this one
        bluez.set_timing(resolve_delay=0.0)
        bluez.start_daemon()
        run(initialize())
    request.addfinalizer(restart)
    states = Recorder()
    sdk.set_connection_state_callback(states)
    path = bluez.add_headband("AA:BB:CC:0D:02:01", known=True)
    device_id = path.removeprefix("/org/bluez/")

    async def main():
        connecting = asyncio.ensure_future(sdk.connect_ble(device_id))
        while not bluez.device_connected(path):
            await asyncio.sleep(0.01)
        bluez.stop_daemon()
        stopped_at = asyncio.get_running_loop().time()
        await asyncio.wait_for(connecting, 5)
        settled_after = asyncio.get_running_loop().time() - stopped_at
        await asyncio.sleep(0.3)  # room for a second report
        return settled_after, [call for call in states.calls if call[0] == device_id]

    settled_after, reports = run(main())
    assert settled_after < 1
    assert reports == [(device_id, State.Connecting), (device_id, State.Disconnected)]


CANCEL_AFTER_S = [0, 0.001, 0.005, 0.02]


@pytest.mark.parametrize("cancel_after", CANCEL_AFTER_S, ids=[f"cancelled-after-{d * 1000:g}ms" for d in CANCEL_AFTER_S])
@pytest.mark.parametrize("cuts_short", [False, True], ids=["connected", "pending-connect"])
def test_a_cancelled_disconnect_still_takes_effect(bluez, request, cuts_short, cancel_after):
    """A host cancels a disconnect by side effect (a task group or a shutdown cancelling what it
    started): the disconnect still ends the link, and the last report tells so, whether the
    headband was connected or its connect was still pending (and cut short by the disconnect)."""
    bluez.set_timing(connect_delay=0.2 if cuts_short else 0.0)  # BlueZ's Connect pending that long
    request.addfinalizer(lambda: bluez.set_timing(connect_delay=0.0))
    states = Recorder()
    sdk.set_connection_state_callback(states)
    path = bluez.add_headband(f"AA:BB:CC:0D:03:{CANCEL_AFTER_S.index(cancel_after)}{int(cuts_short)}", known=True)
    device_id = path.removeprefix("/org/bluez/")

    async def once():
        sent = len(bluez.call_log("Connect", path))
        connecting = sdk.connect_ble(device_id)
        if cuts_short:
            await wait_until(lambda: len(bluez.call_log("Connect", path)) > sent)
        else:
            await connecting
        disconnecting = sdk.disconnect_ble(device_id)
        if cancel_after:
            await asyncio.sleep(cancel_after)
        disconnecting.cancel()
        await asyncio.gather(connecting, return_exceptions=True)
        try:  # the link ends, and its report comes, soon (never, before the fix)
            await states.until(lambda calls: calls[-1][1] is State.Disconnected and not bluez.device_connected(path), 2)
        except AssertionError:
            pass
        await asyncio.sleep(0.1)  # room for a late report, or a late link
        return states.calls[-1][1], bluez.device_connected(path)

    ends = [run(once()) for _ in range(3)]
    assert ends == [(State.Disconnected, False)] * 3

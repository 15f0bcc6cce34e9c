"""Awaitables of the installed module: results of each kind, errors through the future, calls
without a running loop, cancellation, concurrency, and the futures of awaitables called from
a host callback. Against the session's fake BlueZ and simulated headbands."""
import asyncio
import logging
import os
import re
import subprocess
import sys
import textwrap

import pytest

import restiva_sdk as sdk
from support.nocturne_pb import load
from support.sdk_host import LogRecords, Recorder, connect, wait_until

pb = load()

D = sdk.NocturneDevice


def run(coro):
    return asyncio.run(coro)


@pytest.fixture(scope="module")
def band(bluez):
    """A connected Nocturne headband: (device id, headband control proxy)."""
    return run(connect(sdk, bluez, "AA:BB:CC:00:00:01"))


@pytest.fixture
def headband(band):
    device_id, peer = band
    peer.set_faults(no_reply=[], reply_delay=0.0)
    peer.set_state(owner="", led_on=False, contact=True)
    peer.clear_requests()
    return device_id, peer


# ---- results of each kind -------------------------------------------------------------------------

def _owner(device_id, peer):
    peer.set_state(owner="alice")
    return D.read_owner_id(device_id), "alice"


def _owner_by_keyword(device_id, peer):
    peer.set_state(owner="bob")
    return D.read_owner_id(device_id=device_id), "bob"


def _led(value):
    def case(device_id, peer):
        peer.set_state(led_on=value)
        return D.read_led_always_on(device_id), value
    return case


def _music(device_id, peer):
    async def set_then_read():
        await D.set_music_duration(device_id, 4_000_000_000)
        return await D.read_music_duration(device_id)
    return set_then_read(), 4_000_000_000


def _ces_json(device_id, peer):
    async def set_then_read():
        await D.set_ces_solution(device_id, 30, period=5)
        return await D.read_ces_solution_json(device_id)
    return set_then_read(), '{"cesTime":30,"period":5}'


@pytest.mark.parametrize("make", [
    pytest.param(lambda device_id, peer: (D.query_contact_state(device_id), ()), id="unit-is-empty-tuple"),
    pytest.param(lambda device_id, peer: (sdk.unsubscribe_eeg(device_id), ()), id="unit-module-function"),
    pytest.param(_owner, id="text"),
    pytest.param(_owner_by_keyword, id="text-keyword-argument"),
    pytest.param(_led(False), id="bool-false-is-read-not-defaulted"),
    pytest.param(_led(True), id="bool-true"),
    pytest.param(_music, id="u32-above-2**31"),
    pytest.param(_ces_json, id="json-text-omitted-optionals-absent"),
])
def test_result_kinds(headband, make):
    async def main():
        awaitable, expected = make(*headband)
        result = await awaitable
        assert result == expected and type(result) is type(expected)
    run(main())


def test_contact_state_is_the_shared_object(headband):
    device_id, _ = headband

    async def main():
        assert await D.read_contact_state(device_id) is sdk.ContactState.Contact
    run(main())


# ---- errors through the future ----------------------------------------------------------------------

def test_errors_reach_the_awaiting_code_as_runtime_error(bluez):
    async def main():
        with pytest.raises(RuntimeError, match="UnknownObject"):
            await D.read_device_battery("hci0/dev_0A_0B_0C_0D_0E_0F")
        await sdk.start_scan_with_uuids([])
        try:
            with pytest.raises(RuntimeError, match=r"^Scan already running\.$"):
                await sdk.start_scan_with_uuids([sdk.NOCTURNE_SERVICE_UUID])
        finally:
            await sdk.stop_scan()
        assert not sdk.is_scanning()
    run(main())


def test_an_owner_too_long_for_a_frame_is_reported_once_by_the_command(headband, caplog):
    """Neither owner request fits a frame's 16-bit length: nothing is sent and the call logs one
    error, under the command's target (not one per request, nor a second from the framing)."""
    device_id, peer = headband

    async def main():
        assert await D.set_owner_id(device_id, "u" * 70_000) == ()
    run(main())
    errors = [(r.name, r.getMessage()) for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1, errors
    assert errors[0][0] == "restiva_sdk.model.device"
    assert re.fullmatch(rf"Request for {device_id} not sent: Payload of \d+ bytes is too long for a frame "
                        r"\(at most 65535\)", errors[0][1]), errors
    assert not peer.requests()


def test_without_adapter_the_errors_are_reported_and_no_scan_is_marked():
    # A fresh process: the adapter of this one is initialised for good.
    script = textwrap.dedent("""
        import asyncio, restiva_sdk as sdk
        async def main():
            for call, text in ((sdk.NocturneDevice.read_device_battery("hci0/dev_0A_0B_0C_0D_0E_0F"),
                                "No central adapter"),
                               (sdk.start_scan_with_uuids([sdk.NOCTURNE_SERVICE_UUID]), None)):
                try:
                    await call
                except RuntimeError as e:
                    assert text is None or str(e) == text, e
                else:
                    raise AssertionError("no error")
            assert not sdk.is_scanning()
            assert await sdk.stop_scan() == ()
        asyncio.run(main())
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30,
                          env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert done.stdout.strip() == "ok", done.stderr


# ---- no running event loop ------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda device_id: D.query_contact_state(device_id),
    lambda device_id: sdk.ble_write_value(device_id, b"\x01\x02", True),
    lambda device_id: sdk.setup_device(device_id, "owner"),
    lambda device_id: sdk.stop_scan(),
], ids=["method", "write", "module-function", "no-parameters"])
def test_without_running_loop_the_call_raises_and_starts_nothing(headband, bluez, call):
    device_id, peer = headband
    bluez.clear_call_log()
    with pytest.raises(RuntimeError, match="no running event loop"):
        call(device_id)
    # Anything started would show as a write to the headband (or a StopDiscovery) soon after.
    run(asyncio.sleep(0.3))
    assert not bluez.call_log("WriteValue") and not bluez.call_log("StopDiscovery")
    assert not peer.requests()


# ---- cancellation -----------------------------------------------------------------------------------

def _loop_errors(loop):
    errors = []
    loop.set_exception_handler(lambda _, context: errors.append(context))
    return errors


def test_cancelling_drops_the_operation_at_its_next_wait(bluez):
    """Cancelled while BlueZ connects: nothing more of the workflow runs, the connect that BlueZ
    had pending is given up (the link does not come up behind the host's back), and the host is
    told so once."""
    path = bluez.add_headband("AA:BB:CC:00:00:03", known=True)
    device_id = path.removeprefix("/org/bluez/")
    peer = bluez.headband(path)
    states = Recorder()
    sdk.set_connection_state_callback(states)
    bluez.set_timing(connect_delay=0.5)  # setup_device's first wait: BlueZ's answer to Connect

    async def main():
        errors = _loop_errors(asyncio.get_running_loop())
        future = sdk.setup_device(device_id, "carol")
        await wait_until(lambda: bluez.call_log("Connect", path))
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await states.until(lambda calls: len(calls) >= 2)
        await asyncio.sleep(0.8)  # beyond the connect's delay: room for a late link or report
        assert future.cancelled() and not errors
    try:
        with LogRecords("") as log:
            run(main())
    finally:
        bluez.set_timing(connect_delay=0.0)
    assert states.calls == [(device_id, sdk.ConnectionState.Connecting), (device_id, sdk.ConnectionState.Disconnected)]
    assert not bluez.device_connected(path)
    assert not peer.requests()  # neither the queries nor the owner of the rest of the workflow
    assert not log.messages_at(logging.ERROR)


def test_cancelled_connect_of_a_connected_headband_reports_it_connected_and_logs_nothing(headband):
    device_id, _ = headband
    states = Recorder()
    sdk.set_connection_state_callback(states)

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(sdk.connect_ble(device_id), 0)
        await states.until(lambda calls: len(calls) >= 2)
        await asyncio.sleep(0.2)  # room for a second report
        assert await D.read_contact_state(device_id) is sdk.ContactState.Contact
    with LogRecords("") as log:
        run(main())
    assert states.calls == [(device_id, sdk.ConnectionState.Connecting), (device_id, sdk.ConnectionState.Connected)]
    assert not log.messages_at(logging.ERROR)


def test_cancelled_write_logs_no_failure_and_the_next_write_goes_out(headband, bluez):
    device_id, peer = headband
    frame = bytes(range(256)) * 5  # three chunks
    bluez.inject_fault("GetManagedObjects", delay=0.5)  # the write's look-up of the characteristic

    async def main():
        future = sdk.ble_write_value(device_id, frame, True)
        await wait_until(lambda: bluez.call_log("GetManagedObjects"))
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.sleep(0.7)  # the look-up's late answer
        assert await sdk.ble_write_value(device_id, frame, True) == ()
    try:
        with LogRecords("") as log:
            run(main())
    finally:
        bluez.clear_faults()
    assert not log.messages_at(logging.ERROR)
    assert peer.stats()["bad_frames"] == 0


def test_overlapping_connects_take_turns_and_eeg_flows_once(bluez):
    """BlueZ refuses a Connect while another is pending (InProgress) and answers the first once
    the ATT channel is up: the second connect waits for the first and finds the link up."""
    path = bluez.add_headband("AA:BB:CC:00:00:04", known=True)
    device_id = path.removeprefix("/org/bluez/")
    peer = bluez.headband(path)
    states, packets = Recorder(), Recorder()
    sdk.set_connection_state_callback(states)
    sdk.set_eeg_data_callback(packets)
    peer.set_faults(eeg_interval=0.01)
    bluez.set_timing(att_delay=0.3)

    async def main():
        assert await asyncio.gather(sdk.connect_ble(device_id), sdk.connect_ble(device_id)) == [(), ()]
        await sdk.subscribe_eeg(device_id, 1)
        await packets.until(lambda calls: len(calls) >= 20)
        await D.unsubscribe_eeg(device_id)
        await sdk.disconnect_ble(device_id)
    try:
        with LogRecords("") as log:
            run(main())
    finally:
        bluez.set_timing(att_delay=0.0)
    connecting, connected = sdk.ConnectionState.Connecting, sdk.ConnectionState.Connected
    assert states.calls[:4] == [(device_id, connecting), (device_id, connecting), (device_id, connected),
                                (device_id, connected)]
    seqs = [p.seq_num for _, p in packets.calls]
    assert seqs == list(range(1, len(seqs) + 1))  # one notification loop: none delivered twice
    assert not log.messages_at(logging.ERROR)


def _next_msg_id() -> int:
    """The msg_id that the next request takes (a request frame built here takes it)."""
    request = pb.AppMain()
    request.ParseFromString(sdk.build_stop_eeg()[12:-2])
    return request.msg_id


def test_cancelling_at_once_still_runs_the_first_step(headband):
    device_id, _ = headband

    async def main():
        errors = _loop_errors(asyncio.get_running_loop())
        before = _next_msg_id()
        future = D.query_contact_state(device_id)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.sleep(0.1)
        assert _next_msg_id() == before + 2  # the query built its request
        assert not errors
    run(main())


# ---- concurrency and task locals -------------------------------------------------------------------

def test_awaitables_run_concurrently_and_complete_as_they_end(headband):
    device_id, _ = headband

    async def main():
        order = []
        slow = sdk.setup_device(device_id, "dave")  # several writes with 100 ms pauses
        fast = D.query_contact_state(device_id)
        slow.add_done_callback(lambda _: order.append("slow"))
        fast.add_done_callback(lambda _: order.append("fast"))
        assert await asyncio.gather(slow, fast) == [(), ()]
        assert order == ["fast", "slow"]
    run(main())


def test_awaitable_called_from_a_callback_gets_a_future_of_the_callers_loop(bluez):
    """The connection-state callback runs from its queue on a pool thread, with the task locals of
    the connect_ble operation that reported the state."""
    futures = []

    def on_state(device_id, state):
        if state is sdk.ConnectionState.Connected:
            futures.append(D.query_contact_state(device_id))

    sdk.set_connection_state_callback(on_state)
    errors = Recorder()

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(errors)
        await connect(sdk, bluez, "AA:BB:CC:00:00:02")
        await wait_until(lambda: futures)  # the report may follow the connect's end
        assert len(futures) == 1 and futures[0].get_loop() is loop
        assert await futures[0] == ()
    run(main())
    assert not errors.calls


# ---- arguments --------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda: D.set_ces_solution("d"), TypeError,
     "NocturneDevice.set_ces_solution() missing 1 required positional argument: 'ces_time'"),
    (lambda: D.set_heat_options("d", 1, 2, auto_on=1), TypeError,
     "argument 'auto_on': 'int' object is not an instance of 'bool'"),
    (lambda: sdk.subscribe_eeg("d", -1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: sdk.subscribe_eeg("d", 4294967296), OverflowError, "out of range integral type conversion attempted"),
    (lambda: sdk.start_scan_with_uuids(sdk.NOCTURNE_SERVICE_UUID), TypeError, None),
    (lambda: sdk.ble_write_value("d", "0102", True), TypeError, None),
    (lambda: sdk.ble_write_value("d", [1, 300], True), OverflowError, "out of range integral type conversion attempted"),
    (lambda: sdk.stop_scan(1), TypeError, None),
    # None is named by its type, as any other object (the synchronous calls say "'None' is not").
    (lambda: sdk.connect_ble(None), TypeError, "argument 'device_id': 'NoneType' object is not an instance of 'str'"),
    (lambda: D.set_owner_id("d", owner_id=None), TypeError,
     "argument 'owner_id': 'NoneType' object is not an instance of 'str'"),
    (lambda: D.set_led_always_on("d", None), TypeError,
     "argument 'enabled': 'NoneType' object is not an instance of 'bool'"),
    (lambda: sdk.ble_write_value("d", None, True), TypeError,
     "argument 'data': 'NoneType' object is not an instance of 'Sequence'"),
    (lambda: sdk.start_scan_with_uuids(["a", None]), TypeError,
     "argument 'service_uuids': 'NoneType' object is not an instance of 'str'"),
], ids=["missing", "int-for-bool", "negative", "above-u32", "bare-str-list", "str-bytes", "byte-300", "no-params",
        "none-str", "none-str-keyword", "none-bool", "none-bytes", "none-in-list"])
def test_argument_errors_are_raised_by_the_call(call, error, message):
    async def main():
        with pytest.raises(error) as raised:
            call()
        assert type(raised.value) is error
        if message is not None:
            assert str(raised.value) == message
            if message.startswith("argument "):
                assert str(raised.value.__cause__) == message.split(": ", 1)[1]
    run(main())


def test_optional_arguments_are_sent_as_zero_and_limits_accepted(headband):
    device_id, peer = headband

    async def main():
        assert await D.set_ces_solution(device_id, 30) == ()
        assert await D.set_heat_options(device_id, 3, 600) == ()
        assert await sdk.subscribe_eeg(device_id, 4294967295) == ()
        await sdk.unsubscribe_eeg(device_id)
        assert await sdk.ble_write_value(device_id, b"", True) == ()
        assert await sdk.start_scan_with_uuids(("not-a-uuid",)) == ()
        await sdk.stop_scan()
    run(main())
    ces = [r["message"]["sleep_cfg"]["ces_solution"] for r in peer.requests("sleep_cfg")
           if "ces_solution" in r["message"]["sleep_cfg"]]
    assert ces == [{"ces_time": 30}]  # solution id, period and default level: 0, left out

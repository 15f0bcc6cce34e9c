"""The six host callbacks: arguments of each kind, None, replacement, registration from inside a
callback, and exceptions (logged under restiva_sdk.python, the next event still delivered).

The BLE core kinds are driven through the session's fake BlueZ; the two data kinds through
NocturneDevice.receive_data with frames built by the independent peer codec (protobuf)."""
import asyncio
import gc
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import restiva_sdk as sdk
from fakes.frames import APP, MCU, build_frame
from support.nocturne_pb import load
from support.paths import ROOT
from support.sdk_host import CALLBACK_SETTERS, WAIT_S, LogRecords, Recorder, connect, wait_until

pb = load()
D = sdk.NocturneDevice
DATA_DEVICE = "hci0/dev_DA_7A_00_00_00_01"


def run(coro):
    return asyncio.run(coro)


@pytest.fixture(scope="module")
def band(bluez):
    return run(connect(sdk, bluez, "AA:BB:CC:00:01:01", battery=64))


@pytest.fixture
def errors():
    with LogRecords("restiva_sdk.python") as records:
        yield records


def eeg_frame(seq: int) -> bytes:
    samples = b"".join(i.to_bytes(3, "big") for i in range(10))
    message = pb.MainApp(afe_data=pb.AfeData(seq_num=seq, lead_off_status=3, channel_adc_value=[samples],
                                             is_filtered=True))
    return build_frame(message.SerializeToString(), 2, MCU, APP)


def sleep_frame(seq: int) -> bytes:
    message = pb.MainApp(sleep_data=pb.SleepData(seq_num=seq, sleep_state=2, posture=3, ces_value=4, ces_duration=5,
                                                 fall_asleep_value=6, eeg_value=7, heat_duration=8))
    return build_frame(message.SerializeToString(), 2, MCU, APP)


def read_battery(device_id):
    async def main():
        assert await D.read_device_battery(device_id) == ()
    run(main())


# ---- arguments of each kind ---------------------------------------------------------------------

def test_connection_states_are_the_shared_variant_objects(bluez):
    states = Recorder()
    sdk.set_connection_state_callback(states)

    async def main():
        device_id, _ = await connect(sdk, bluez, "AA:BB:CC:00:01:02")
        await sdk.disconnect_ble(device_id)
        calls = await states.until(lambda calls: len(calls) >= 4)
        assert [type(d) for d, _ in calls] == [str] * 4 and {d for d, _ in calls} == {device_id}
        expected = [sdk.ConnectionState.Connecting, sdk.ConnectionState.Connected,
                    sdk.ConnectionState.Disconnecting, sdk.ConnectionState.Disconnected]
        assert all(got is want for (_, got), want in zip(calls, expected, strict=True))
    run(main())


def test_battery_level_is_an_int(band):
    device_id, _ = band
    levels = Recorder()
    sdk.set_battery_level_callback(levels)
    read_battery(device_id)
    calls = run(levels.until())  # the level comes through its queue, maybe after the read
    assert calls[-1] == (device_id, 64) and type(calls[-1][1]) is int


def test_data_callbacks_receive_records_with_the_device_id():
    eeg, sleep = Recorder(), Recorder()
    sdk.set_eeg_data_callback(eeg)
    sdk.set_sleep_data_callback(sleep)
    D.receive_data(DATA_DEVICE, eeg_frame(41) + sleep_frame(42))

    async def main():
        await eeg.until()
        await sleep.until()
    run(main())
    (device_id, packet), = eeg.calls
    assert device_id == DATA_DEVICE
    assert (packet.seq_num, packet.is_filtered, packet.lead_off_status, len(packet.eeg_voltages)) == (41, True, 3, 10)
    (device_id, sample), = sleep.calls
    assert device_id == DATA_DEVICE
    assert [sample.seq_num, sample.sleep_state, sample.posture, sample.ces_value, sample.ces_duration,
            sample.fall_asleep_value, sample.eeg_value, sample.heat_duration] == [42, 2, 3, 4, 5, 6, 7, 8]


# ---- None, replacement and references -------------------------------------------------------------

def test_none_silences_ble_kinds_and_empties_data_kinds(band, errors):
    device_id, _ = band
    first = Recorder()
    sdk.set_battery_level_callback(first)
    sdk.set_eeg_data_callback(first)
    sdk.set_battery_level_callback(None)
    sdk.set_eeg_data_callback(None)
    read_battery(device_id)
    D.receive_data(DATA_DEVICE, eeg_frame(1))
    run(asyncio.sleep(0.2))
    assert not first.calls and not errors.messages()


def test_a_second_registration_replaces_the_first(band):
    device_id, _ = band
    first, second = Recorder(), Recorder()
    sdk.set_battery_level_callback(first)
    sdk.set_battery_level_callback(callback=second)
    read_battery(device_id)
    run(second.until())
    assert not first.calls


def _register_none(setter):
    getattr(sdk, setter)(None)


def _stop_scan(setter):
    async def main():
        await sdk.stop_scan()
    run(main())


@pytest.mark.parametrize("setter, let_go", [
    ("set_connection_state_callback", _register_none),
    ("set_eeg_data_callback", _register_none),
    ("set_device_discovered_callback", _stop_scan),
])
def test_the_previous_callable_is_released(setter, let_go):
    class Callback:
        def __call__(self, *args):
            pass

    callback = Callback()
    alive = weakref.ref(callback)
    getattr(sdk, setter)(callback)
    del callback
    gc.collect()
    assert alive() is not None
    let_go(setter)
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("call, message", [
    (lambda: sdk.set_battery_level_callback(), r"set_battery_level_callback\(\)"),
    (lambda: sdk.set_battery_level_callback(print, print), r"set_battery_level_callback\(\)"),
    (lambda: sdk.set_battery_level_callback(cb=print), r"set_battery_level_callback\(\)"),
    (lambda: sdk.set_battery_level_callback(print, callback=print), r"set_battery_level_callback\(\)"),
    (lambda: sdk.set_battery_level_callback(42), r"argument 'callback'"),
], ids=["missing", "surplus", "unknown-keyword", "repeated", "not-callable"])
def test_setter_argument_errors_keep_the_registered_callable(band, call, message):
    device_id, _ = band
    kept = Recorder()
    sdk.set_battery_level_callback(kept)
    with pytest.raises(TypeError, match=message):
        call()
    read_battery(device_id)
    run(kept.until())


class CallableObject:
    def __call__(self, *args):
        pass

    def method(self, *args):
        pass


@pytest.mark.parametrize("setter", CALLBACK_SETTERS)
@pytest.mark.parametrize("value, type_name", [(42, "int"), ("x", "str"), (object(), "object")],
                         ids=["int", "str", "object"])
def test_a_setter_refuses_what_cannot_be_called(setter, value, type_name):
    """An object that is neither callable nor None could never be called: TypeError at the call,
    given by position or by keyword."""
    expected = re.escape(f"argument 'callback': '{type_name}' object is not an instance of 'Callable'")
    with pytest.raises(TypeError, match=expected):
        getattr(sdk, setter)(value)
    with pytest.raises(TypeError, match=expected):
        getattr(sdk, setter)(callback=value)


@pytest.mark.parametrize("setter", CALLBACK_SETTERS)
@pytest.mark.parametrize("value", [None, print, lambda *args: None, CallableObject(), CallableObject().method,
                                   CallableObject], ids=["None", "builtin", "lambda", "instance", "method", "class"])
def test_a_setter_takes_a_callable_or_none(setter, value):
    assert getattr(sdk, setter)(value) is None


# ---- registration from inside a callback ---------------------------------------------------------

def test_a_callback_may_register_its_own_kind(band):
    """The delivery holds the slot's read lock: a registration that waited for the write lock
    there would never return."""
    device_id, _ = band
    second = Recorder()
    first = Recorder(lambda *_: sdk.set_battery_level_callback(second))
    sdk.set_battery_level_callback(first)

    async def main():
        await asyncio.wait_for(D.read_device_battery(device_id), 5)
        await asyncio.wait_for(D.read_device_battery(device_id), 5)
    run(main())
    run(wait_until(lambda: first.calls and second.calls))  # (a read is also notified: more than one event per read)


def test_a_data_callback_may_register_its_own_kind():
    second = Recorder()
    first = Recorder(lambda *_: sdk.set_eeg_data_callback(second))
    sdk.set_eeg_data_callback(first)
    D.receive_data(DATA_DEVICE, eeg_frame(1))
    run(wait_until(lambda: first.calls))
    D.receive_data(DATA_DEVICE, eeg_frame(2))
    run(wait_until(lambda: second.calls))
    assert [p.seq_num for _, p in first.calls + second.calls] == [1, 2]


def _battery_event(band):
    read_battery(band[0])


def _eeg_event(band):
    D.receive_data(DATA_DEVICE, eeg_frame(1))


@pytest.mark.parametrize("setter, event", [
    ("set_battery_level_callback", _battery_event),
    ("set_eeg_data_callback", _eeg_event),
], ids=["ble-core-kind", "data-kind"])
def test_racing_registrations_leave_the_slot_serving_the_last_one(band, setter, event):
    """Callables and None registered on four threads at once: whichever registration came last,
    its callable is the one called (never a registered callable behind a silent slot)."""
    for _ in range(200):
        first, second = Recorder(), Recorder()
        candidates = [None, first, None, second]
        start = threading.Barrier(len(candidates))

        def register(callback):
            start.wait()
            getattr(sdk, setter)(callback)

        threads = [threading.Thread(target=register, args=(c,)) for c in candidates]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        del threads
        # The module holds one more reference to the registered callable.
        if sys.getrefcount(first) == sys.getrefcount(second):
            continue  # None came last: nothing is to be called
        registered, other = (first, second) if sys.getrefcount(first) > sys.getrefcount(second) else (second, first)
        event(band)
        run(wait_until(lambda: registered.calls))
        assert not other.calls


def test_callbacks_on_two_threads_may_register_each_others_kind():
    """A connection-state callback and a battery callback run at once on two runtime threads,
    each holding its slot's read lock, and each registers the other's kind. In a fresh process
    with its own fake BlueZ: a deadlock there would leave threads stuck for good."""
    script = textwrap.dedent("""
        import asyncio, os, sys, threading
        sys.path.insert(0, sys.argv[1])
        from fakes.runner import FakeBluezThread

        with FakeBluezThread() as env:
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = env.address
            import restiva_sdk as sdk
            a, b = (env.fake.add_headband(f"AA:BB:CC:0D:00:0{i}", known=True).removeprefix("/org/bluez/")
                    for i in (1, 2))
            both_inside = threading.Barrier(2, timeout=10)
            done = set()

            def once(name, action):
                if name not in done:
                    done.add(name)
                    both_inside.wait()
                    action(lambda *_: None)

            def on_state(device_id, state):
                if device_id == a and state is sdk.ConnectionState.Connected:
                    once("state", sdk.set_battery_level_callback)

            def on_battery(device_id, level):
                if device_id == b:
                    once("battery", sdk.set_connection_state_callback)

            async def main():
                await sdk.initialize_central_adapter()
                sdk.set_connection_state_callback(on_state)
                sdk.set_battery_level_callback(on_battery)
                await asyncio.gather(sdk.connect_ble(a), sdk.connect_ble(b))
                print("ok", sorted(done))
            asyncio.run(main())
    """)
    done = subprocess.run([sys.executable, "-c", script, str(ROOT / "tests")], capture_output=True, text=True,
                          timeout=30)
    assert done.stdout.strip() == "ok ['battery', 'state']", done.stderr


# ---- exceptions -------------------------------------------------------------------------------------

def failing_callback(*args):
    raise ZeroDivisionError("division by zero")


def test_an_exception_is_logged_and_the_next_event_delivered(band, errors):
    device_id, _ = band
    sdk.set_battery_level_callback(failing_callback)
    read_battery(device_id)
    read_battery(device_id)
    logged = run(errors.until("Error calling battery_level_callback: ", count=2))
    assert logged[0].startswith(
        "Error calling battery_level_callback: ZeroDivisionError: ZeroDivisionError('division by zero')")
    assert "in failing_callback" in logged[0]  # the traceback


def test_data_callback_exceptions_do_not_stop_the_stream(errors):
    seen = Recorder()

    def every_other(device_id, packet):
        seen(packet.seq_num)
        if packet.seq_num % 2:
            raise ValueError(f"odd {packet.seq_num}")

    sdk.set_eeg_data_callback(every_other)
    D.receive_data(DATA_DEVICE, b"".join(eeg_frame(seq) for seq in range(1, 5)))
    run(seen.until(lambda calls: len(calls) == 4))
    logged = run(errors.until("Error calling eeg_data_callback: ", count=2))
    assert [m.split(": ", 2)[2].split("\n")[0] for m in logged] == ["ValueError('odd 1')", "ValueError('odd 3')"]


def test_a_delivery_thread_keeps_its_python_state_between_deliveries():
    """Items queued while one is delivered follow on the same thread, which keeps the Python
    thread state (and so the thread-local data) of the first."""
    local = threading.local()
    all_queued = threading.Event()
    seen = Recorder()

    def count_on_this_thread(device_id, packet):
        all_queued.wait(WAIT_S)
        local.count = getattr(local, "count", 0) + 1
        seen(threading.get_ident(), local.count)

    sdk.set_eeg_data_callback(count_on_this_thread)
    D.receive_data(DATA_DEVICE, b"".join(eeg_frame(seq) for seq in range(1, 9)))
    all_queued.set()
    calls = run(seen.until(lambda calls: len(calls) == 8))
    assert len({ident for ident, _ in calls}) == 1
    assert [count for _, count in calls] == list(range(1, 9))


# ---- a slow callback holds no headband -------------------------------------------------------------

HOLD_S = 5  # the longest a held callback waits to be let go
BOUND_S = 1.0  # a read held by a callback takes until the callback returns, or the 3 s default


@pytest.fixture(scope="module")
def two_bands(bluez):
    return [run(connect(sdk, bluez, f"AA:BB:CC:00:02:0{i}", owner=f"owner {i}")) for i in (1, 2)]


class HeldCallback:
    """Holds its first call that `holds(args)` picks until let go (or HOLD_S), as a host writing
    to a slow database would; every other call goes on to `then`."""

    def __init__(self, holds, then=None):
        self.holds, self.then = holds, then
        self.entered, self.released = threading.Event(), threading.Event()

    def __call__(self, *args):
        if not self.entered.is_set() and self.holds(args):
            self.entered.set()
            self.released.wait(HOLD_S)
        elif self.then is not None:
            self.then(*args)


async def _battery_of_a(bluez, band):
    bluez.set_battery("/org/bluez/" + band[0], 42)


async def _connect_of_a(bluez, band):
    return sdk.connect_ble(band[0])  # connected already: Connecting, then Connected


async def _discovery(bluez, band):
    await sdk.start_scan_with_uuids([sdk.SONNET_SERVICE_UUID])
    bluez.add_headband("AA:BB:CC:00:02:09", model="sonnet")  # advertises as it comes in range

    async def stop():  # once the callback has been let go
        await sdk.stop_scan()
    return stop()


async def _eeg_of_a(bluez, band):
    band[1].stream_eeg(count=1, interval=0)


async def _sleep_data_of_a(bluez, band):
    band[1].stream_sleep_data(count=1, interval=0)


@pytest.mark.parametrize("setter, trigger", [
    ("set_battery_level_callback", _battery_of_a),
    ("set_connection_state_callback", _connect_of_a),
    ("set_device_discovered_callback", _discovery),
    ("set_eeg_data_callback", _eeg_of_a),
    ("set_sleep_data_callback", _sleep_data_of_a),
], ids=["battery", "connection-state", "discovery", "eeg", "sleep-data"])
def test_a_slow_callback_holds_no_headbands_reads_nor_another_headbands_eeg(bluez, two_bands, setter, trigger):
    """While a callback of headband A's events blocks, reads on A and on B are answered, a
    connect of B (connected already) reports and ends, and B's EEG stream (20 packets/s) goes
    on, except behind a blocked EEG callback: EEG packets take their turns in one queue."""
    (a, _), (b, b_peer) = band_a, _ = two_bands
    b_packets: list[float] = []

    def on_eeg(device_id, packet):
        if device_id == b:
            b_packets.append(time.monotonic())

    held = HeldCallback(lambda args: setter == "set_device_discovered_callback" or args[0] == a,
                        then=on_eeg if setter == "set_eeg_data_callback" else None)
    sdk.set_eeg_data_callback(on_eeg)
    getattr(sdk, setter)(held)

    async def timed(read):
        start = time.monotonic()
        return await read, time.monotonic() - start

    async def main():
        b_peer.stream_eeg(interval=0.05)
        pending = None
        try:
            await wait_until(lambda: len(b_packets) >= 3)
            pending = await trigger(bluez, band_a)
            await wait_until(held.entered.is_set)
            held_from = time.monotonic()
            reads = await asyncio.gather(timed(D.read_owner_id(a)), timed(D.read_owner_id(b)), timed(sdk.connect_ble(b)))
            await asyncio.sleep(0.5)  # B's stream while the callback is still held
            return reads, held_from, time.monotonic()
        finally:
            held.released.set()
            b_peer.stream_eeg(count=0)
            if pending is not None:
                await pending

    reads, held_from, held_to = run(main())
    assert [value for value, _ in reads] == ["owner 1", "owner 2", ()]
    assert max(took for _, took in reads) < BOUND_S, reads
    if setter != "set_eeg_data_callback":
        arrivals = [t for t in b_packets if t <= held_to]
        since = [t for t in arrivals if t >= held_from]
        gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:]) if later >= held_from]
        assert since and max(gaps + [held_to - since[-1]]) < BOUND_S, gaps


def _path(device_id):
    return "/org/bluez/" + device_id


async def _link_end_of_a(bluez, a):
    bluez.disconnect_remote(_path(a))  # reported by the BLE core's event listener


async def _discovery_during_links(bluez, a):
    await sdk.start_scan_with_uuids([sdk.SONNET_SERVICE_UUID])
    bluez.add_headband("AA:BB:CC:00:03:09", model="sonnet")

    async def stop():
        await sdk.stop_scan()
    return stop()


async def _power_cycle(bluez, a):
    bluez.set_powered("hci0", False)  # every link ends: A's and B's Disconnected, then PoweredOff
    bluez.set_powered("hci0", True)  # held; B is connected again while it is


@pytest.mark.parametrize("setter, holds, trigger, row", [
    ("set_connection_state_callback", lambda a, args: args == (a, sdk.ConnectionState.Disconnected), _link_end_of_a, 1),
    ("set_device_discovered_callback", lambda a, args: True, _discovery_during_links, 2),
    ("set_adapter_state_callback", lambda a, args: args == ("PoweredOn",), _power_cycle, 3),
], ids=["connection-state", "discovery", "adapter-state"])
def test_a_slow_callback_delays_no_other_headbands_link_reports(bluez, setter, holds, trigger, row):
    """While a callback of an event that the BLE core's event listener reports (A's link end, a
    discovery, the adapter's state) blocks, B's Connecting and Connected of a connect, and B's
    link end, reach the connection-state callback at once, in order; the held callback's own
    later events follow it, in order, once it returns."""
    (a, _), (b, _) = [run(connect(sdk, bluez, f"AA:BB:CC:00:03:{row}{i}")) for i in (1, 2)]
    held = HeldCallback(lambda args: holds(a, args))
    # Every connection and adapter state is recorded, also the held one (as it comes in).
    held_kind_is_connection_state = setter == "set_connection_state_callback"
    reports = Recorder(held if held_kind_is_connection_state else None)
    adapter_states = Recorder(held if setter == "set_adapter_state_callback" else None)
    sdk.set_connection_state_callback(reports)
    sdk.set_adapter_state_callback(adapter_states)
    if setter == "set_device_discovered_callback":
        sdk.set_device_discovered_callback(held)
    S = sdk.ConnectionState

    def states_of(device_id):
        return [state for d, state in reports.calls if d == device_id]

    async def reports_of_b(action, *expected):
        before, start = len(states_of(b)), time.monotonic()
        await action
        await wait_until(lambda: len(states_of(b)) >= before + len(expected), timeout=BOUND_S)
        assert states_of(b)[before:] == list(expected) and time.monotonic() - start < BOUND_S

    async def main():
        pending = None
        try:
            pending = await trigger(bluez, a)
            await wait_until(held.entered.is_set)
            if held_kind_is_connection_state:
                # A comes back while its link end is held: its reports wait behind it, in order.
                pending = sdk.connect_ble(a)
            await reports_of_b(sdk.connect_ble(b), S.Connecting, S.Connected)

            async def drop_b():
                bluez.disconnect_remote(_path(b))
            await reports_of_b(drop_b(), S.Disconnected)
        finally:
            held.released.set()
            if pending is not None:
                await pending

    run(main())
    if held_kind_is_connection_state:
        run(reports.until(lambda _: states_of(a)[-3:] == [S.Disconnected, S.Connecting, S.Connected]))
    if setter == "set_adapter_state_callback":
        run(adapter_states.until(lambda calls: calls[-2:] == [("PoweredOff",), ("PoweredOn",)]))
        assert states_of(b) == [S.Disconnected, S.Connecting, S.Connected, S.Disconnected]
    else:
        assert states_of(b) == [S.Connecting, S.Connected, S.Disconnected]


# ---- adapter state (last: powering the adapter off drops every connection) -----------------------

def test_adapter_state_is_the_state_name(bluez):
    states = Recorder()
    sdk.set_adapter_state_callback(states)

    async def main():
        bluez.set_powered("hci0", False)
        await states.until(lambda calls: ("PoweredOff",) in calls)
        bluez.set_powered("hci0", True)
        await states.until(lambda calls: ("PoweredOn",) in calls)
    run(main())


def test_stop_scan_empties_the_discovered_slot_until_registered_again(bluez):
    device_id = bluez.add_headband("AA:BB:CC:00:01:04", model="sonnet").removeprefix("/org/bluez/")
    found = Recorder()

    def ours():
        return [r for r, in found.calls if r.id == device_id]

    async def scan(expect_calls: int | None):
        await sdk.start_scan_with_uuids([sdk.SONNET_SERVICE_UUID])
        if expect_calls is None:
            await asyncio.sleep(0.5)
        else:
            await wait_until(lambda: len(ours()) >= expect_calls)
        await sdk.stop_scan()

    bluez.set_timing(advertise_interval=0.05)  # known devices advertise again while discovering
    try:
        sdk.set_device_discovered_callback(found)
        run(scan(1))
        before = len(ours())
        run(scan(None))
        assert len(ours()) == before
        sdk.set_device_discovered_callback(found)
        run(scan(before + 1))
    finally:
        bluez.set_timing(advertise_interval=0.0)

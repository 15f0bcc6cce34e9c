"""Many awaitables at once through the installed module: concurrent commands of mixed kinds on
one headband and over four, a storm of cancellations at random points and of timeouts, with an
awaitable called from a connection-state callback, and an awaitable called while the
interpreter exits. Against the
session's fake BlueZ and simulated headbands."""
import asyncio
import logging
import os
import random
import subprocess
import sys
import textwrap

import pytest

import restiva_sdk as sdk
from support.host_frames import at_command_frame
from support.sdk_host import LogRecords, Recorder, connect, outcome, wait_until

D = sdk.NocturneDevice
BANDS = 4
BOUND_S = 20.0  # far beyond any command here; only keeps a lost awaitable from hanging the suite
LONG_TEXT = 1200  # an AT command frame this long takes three chunks on the link
SHORT_TEXT = 60  # one chunk


def run(coro):
    return asyncio.run(coro)


def owner_of(index: int) -> str:
    return f"owner-{index}"


@pytest.fixture(scope="module")
def bands(bluez):
    """Four connected Nocturne headbands, each with its own owner and LED state."""
    async def connect_all():
        return [await connect(sdk, bluez, f"AA:BB:CC:09:00:{i:02X}") for i in range(BANDS)]
    return run(connect_all())


@pytest.fixture
def headbands(bands):
    for index, (_, peer) in enumerate(bands):
        peer.set_faults(no_reply=[], reply_delay=0.0)
        peer.set_state(owner=owner_of(index), led_on=index % 2 == 0, contact=True)
        peer.clear_requests()
    return bands


def write_of(length: int):
    return lambda device_id, index, tag: (
        sdk.ble_write_value(device_id, at_command_frame(tag, length)[0], True), ())


# Each kind: (call, the result it must give) for headband `index`; `tag` makes a write unique.
WRITE_LENGTHS = {"write": LONG_TEXT, "short-write": SHORT_TEXT}
KINDS = {
    "read-owner": lambda device_id, index, tag: (D.read_owner_id(device_id), owner_of(index)),
    "read-led": lambda device_id, index, tag: (D.read_led_always_on(device_id), index % 2 == 0),
    "read-contact": lambda device_id, index, tag: (D.read_contact_state(device_id), sdk.ContactState.Contact),
    "query": lambda device_id, index, tag: (D.query_contact_state(device_id), ()),
    "setting": lambda device_id, index, tag: (D.set_heat_options(device_id, 3, 600), ()),
    "connect": lambda device_id, index, tag: (sdk.connect_ble(device_id), ()),
    **{kind: write_of(length) for kind, length in WRITE_LENGTHS.items()},
}


def start_calls(bands, count: int, spread: bool, first_tag: int, rng=None, kinds=tuple(KINDS)):
    """`count` awaitables of the given kinds (in turn, or drawn with `rng`), on headband 0 or
    over all of them: [(future, expected result, kind, headband index, tag)]."""
    calls = []
    for i in range(count):
        kind = rng.choice(kinds) if rng else kinds[i % len(kinds)]
        index = (rng.randrange(BANDS) if rng else i % BANDS) if spread else 0
        tag = first_tag + i
        future, expected = KINDS[kind](bands[index][0], index, tag)
        calls.append((future, expected, kind, index, tag))
    return calls


def at_commands_received(peer) -> dict[int, list[str]]:
    received: dict[int, list[str]] = {}
    for request in peer.requests():
        at = request.get("message", {}).get("at_cmd")
        if at is not None:
            received.setdefault(request["msg_id"], []).append(at.get("str_value", ""))
    return received


@pytest.mark.parametrize("spread", [False, True], ids=["one-headband", "four-headbands"])
@pytest.mark.parametrize("count", [2, 3, 8, 32])
def test_concurrent_awaitables_all_complete_with_their_own_replies(headbands, count, spread):
    bad_before = [peer.stats()["bad_frames"] for _, peer in headbands]

    async def main():
        calls = start_calls(headbands, count, spread, first_tag=1000)
        results = await asyncio.wait_for(asyncio.gather(*(c[0] for c in calls), return_exceptions=True), BOUND_S)
        wrong = [(kind, index, result, expected) for (_, expected, kind, index, _), result in zip(calls, results)
                 if result != expected or type(result) is not type(expected)]
        assert not wrong
        return calls
    calls = run(main())

    # Every frame reached the headband whole: each write exactly once with its text intact.
    for index, (_, peer) in enumerate(headbands):
        assert peer.stats()["bad_frames"] == bad_before[index]
        sent = {tag: [at_command_frame(tag, WRITE_LENGTHS[kind])[1]]
                for _, _, kind, i, tag in calls if kind in WRITE_LENGTHS and i == index}
        assert at_commands_received(peer) == sent


@pytest.fixture(scope="module")
def reconnecting(bluez):
    """A headband that each round disconnects and connects again: (device id, path)."""
    path = bluez.add_headband("AA:BB:CC:09:01:00", known=True)
    return path.removeprefix("/org/bluez/"), path


ROUNDS = 300


@pytest.mark.parametrize("spread", [False, True], ids=["one-headband", "four-headbands"])
def test_cancel_at_random_points_then_an_awaitable_from_a_connection_callback(headbands, reconnecting, bluez, spread):
    """A storm of cancellations: each round starts a mix of awaitables (connects, reads, writes of
    one and of three chunks, queries, settings), cancels some at random points (the future, or
    the task awaiting it) and lets others run into `asyncio.wait_for` timeouts of 0 to 50 ms. Every future settles, a cancelled
    operation logs no failure, every connect of a connected headband ends with one Connected
    report, and every later call is right: the ones left running give their results, and an
    awaitable called from a callback (which looks up the running task) works after any mix of
    cancellations (the bridge's task list keeps no task that ended or was let go of)."""
    rng = random.Random(9 + spread)
    device_id, path = reconnecting
    band_ids = {band_id for band_id, _ in headbands}
    from_callback, reports = [], Recorder()

    def on_state(dev, state):
        if dev == device_id and state is sdk.ConnectionState.Connected:
            from_callback.append(D.query_contact_state(dev))
        reports(dev, state)  # last: a report seen has its awaitable

    sdk.set_connection_state_callback(on_state)

    async def round_(number: int, loop_errors: Recorder):
        calls = start_calls(headbands, rng.randint(2, 8), spread, first_tag=10_000 + 100 * number, rng=rng)
        timeouts = [rng.uniform(0, 0.05) if rng.random() < 0.3 else None for _ in calls]
        tasks = [asyncio.ensure_future(outcome(future, timeout)) for (future, *_), timeout in zip(calls, timeouts)]
        if rng.random() < 0.5:
            await asyncio.sleep(rng.uniform(0, 0.02))
        for (future, *_), timeout, task in zip(calls, timeouts, tasks):
            if timeout is None and rng.random() < 0.75:
                (future if rng.random() < 0.5 else task).cancel()
        results = await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), BOUND_S)
        for (future, expected, kind, _, _), result in zip(calls, results):
            if future.cancelled():
                assert isinstance(result, (asyncio.CancelledError, asyncio.TimeoutError))
            else:  # also when the task was cancelled before it awaited: the operation runs on
                assert await asyncio.wait_for(future, BOUND_S) == expected, (kind, result)

        if number % 10 == 0:  # the reconnecting headband, and a callback's awaitable, now and then
            # A connect of the disconnected headband, cut short or not: its one final report
            # tells the link as it is (a link it brought up and abandoned is dropped).
            seen = len(reports.calls)
            try:
                await asyncio.wait_for(sdk.connect_ble(device_id), rng.uniform(0, 0.05))
            except asyncio.TimeoutError:
                pass
            calls = await reports.until(lambda calls: final_report(calls[seen:]) is not None, BOUND_S)
            if final_report(calls[seen:]) is sdk.ConnectionState.Connected:
                assert await asyncio.wait_for(from_callback.pop(), BOUND_S) == ()
                await sdk.disconnect_ble(device_id)
            await wait_until(lambda: not bluez.device_connected(path))
            await sdk.connect_ble(device_id)
            await wait_until(lambda: from_callback, BOUND_S)  # the report may follow the connect's end
            assert len(from_callback) == 1
            assert await asyncio.wait_for(from_callback.pop(), BOUND_S) == ()
            await sdk.disconnect_ble(device_id)
            await wait_until(lambda: not bluez.device_connected(path))
        assert not loop_errors.calls

    def final_report(calls):
        """The first report that ends a connect of the reconnecting headband, or None."""
        return next((state for dev, state in calls if dev == device_id and state in
                     (sdk.ConnectionState.Connected, sdk.ConnectionState.Disconnected)), None)

    def finals_match(calls):
        return all(sum(1 for d, s in calls if d == dev and s is sdk.ConnectionState.Connecting)
                   == sum(1 for d, s in calls if d == dev and s is sdk.ConnectionState.Connected) for dev in band_ids)

    async def main():
        loop_errors = Recorder()
        asyncio.get_running_loop().set_exception_handler(loop_errors)
        for number in range(ROUNDS):
            await round_(number, loop_errors)
        # The clean-ups of cancelled connects have all sent their report.
        calls = await reports.until(finals_match, BOUND_S)
        assert not [c for c in calls if c[0] in band_ids and c[1] is not sdk.ConnectionState.Connecting
                    and c[1] is not sdk.ConnectionState.Connected]
        for index, (band_id, _) in enumerate(headbands):
            assert await D.read_owner_id(band_id) == owner_of(index)
        # The adapter's event listener still hears every kind of event: a new headband is found.
        found = Recorder()
        sdk.set_device_discovered_callback(found)
        newcomer = bluez.add_headband(f"AA:BB:CC:09:02:{int(spread):02X}", model="sonnet").removeprefix("/org/bluez/")
        await sdk.start_scan_with_uuids([sdk.SONNET_SERVICE_UUID])
        try:
            await found.until(lambda calls: any(r.id == newcomer for r, in calls))
        finally:
            await sdk.stop_scan()
    with LogRecords("") as log:
        run(main())
    assert not log.messages_at(logging.ERROR)
    for band_id, _ in headbands:
        assert bluez.device_connected("/org/bluez/" + band_id)


def test_an_awaitable_called_during_interpreter_exit_raises():
    """The gate that keeps runtime threads out of a finalising interpreter closes in an atexit
    hook; an awaitable called after it (from a hook registered before the import, which runs
    later) could never complete, so the call raises."""
    script = textwrap.dedent("""
        import asyncio, atexit

        def late_hook():
            async def call():
                try:
                    await sdk.NocturneDevice.query_contact_state("hci0/dev_0A_0B_0C_0D_0E_0F")
                except RuntimeError as e:
                    print("raised:", e)
            asyncio.run(call())

        atexit.register(late_hook)
        import restiva_sdk as sdk

        async def main():  # opens the gate, as any first awaitable does
            try:
                await sdk.NocturneDevice.query_contact_state("hci0/dev_0A_0B_0C_0D_0E_0F")
            except RuntimeError:
                pass
        asyncio.run(main())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20,
                          env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "raised: The interpreter is exiting: restiva_sdk starts no new operation"

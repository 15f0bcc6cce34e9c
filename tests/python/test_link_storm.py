"""A storm over six headbands through the installed module, against the session's fake BlueZ.

Every awaitable of the module is called at random on random headbands (now and then a connect
and a disconnect of one headband together or one loop turn apart, as a user tapping Connect,
then Cancel), and each is awaited, let run into an `asyncio.wait_for` timeout, or cancelled (the
future, or the task awaiting it), while the headbands and BlueZ fail: headband-side
disconnects, devices removed (their links' ends signalled or not) and found again, the adapter
switched off and unplugged, and bluetoothd restarting (the host initialises the adapter again
as soon as it is back, or half the time leaves that to the module, which follows BlueZ's return
by itself).

Checked: every future settles within 5 s (10 s under ASan) of the last event that concerns it:
its start, a fault that concerns its headband, or for a link call the end of an earlier link
call of its headband, behind which it takes its turn; each headband's connection-state reports
give every `Connecting` exactly one final report; once the storm is over, each headband's last
report tells its link as the fake has it; no ERROR record that a stock bluetoothd never causes;
and afterwards a fresh connect and a read of each headband work. A failure prints the timeline
around each fault it found.

RESTIVA_STORM_SECONDS sets the storm's length: 15 s by default, 300 for the long run.
"""
import ast
import asyncio
import logging
import os
import random
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

import pytest

import restiva_sdk as sdk
from support.host_frames import at_command_frame
from support.sanitizer import SLOWDOWN
from support.sdk_host import LogRecords, Recorder, outcome, wait_until

D = sdk.NocturneDevice
State = sdk.ConnectionState

STORM_S = float(os.environ.get("RESTIVA_STORM_SECONDS", "15"))
SETTLE_S = 5.0 * SLOWDOWN  # what a future may take after the last event that concerns it
BANDS = 6
ADDRESS = "AA:BB:CC:0E:00:{:02X}"
IN_FLIGHT = 48  # the host's calls running at once, at most
# A connect takes about 100 ms, answered once the link is up and before the services are
# resolved (a stock bluetoothd's order): faults land in every step of one.
LINK_TIMING = {"connect_delay": 0.03, "att_delay": 0.03, "resolve_delay": 0.05, "reply_on_connected": True}

# The host's calls on a headband: (weight, owner, name, arguments after the device id).
CALLS = [
    (14, sdk, "connect_ble", ()),
    (6, sdk, "disconnect_ble", ()),
    (2, sdk, "setup_device", ("storm-owner",)),
    (1, D, "setup_device", ("storm-owner",)),
    (2, D, "connect_and_init", ()),
    (3, sdk, "ble_write_value", (at_command_frame(1, 1200)[0], True)),  # three chunks
    (2, sdk, "ble_write_value", (at_command_frame(2, 60)[0], False)),
    (1, sdk, "subscribe_eeg", (0,)),
    (1, D, "subscribe_eeg", (1,)),
    (1, sdk, "unsubscribe_eeg", ()),
    (1, D, "unsubscribe_eeg", ()),
    (2, D, "read_owner_id", ()),
    (2, D, "read_contact_state", ()),
    (2, D, "read_led_always_on", ()),
    (1, D, "read_music_duration", ()),
    (1, D, "read_ces_solution_json", ()),
    (1, D, "read_heat_solution_json", ()),
    (2, D, "read_device_battery", ()),
    (1, D, "set_owner_id", ("storm-owner",)),
    (1, D, "set_led_always_on", (True,)),
    (1, D, "set_subscribe_sleep_data", (True,)),
    (1, D, "set_ces_solution", (30,)),
    (1, D, "set_heat_options", (3, 600)),
    (1, D, "set_music_duration", (60,)),
    (1, D, "query_contact_state", ()),
    (1, D, "query_device_config", ()),
    (1, D, "query_mcu_board_info", ()),
    (1, D, "query_bt_board_info", ()),
    (1, D, "query_led_always_on", ()),
    (1, D, "query_sleep_solution_cfg", ()),
]
# The adapter's calls, made by the storm's scanner and after each bluetoothd restart.
ADAPTER_CALLS = ("initialize_central_adapter", "start_scan_with_uuids", "stop_scan")
LINK_CALLS = ("connect_ble", "disconnect_ble", "setup_device", "connect_and_init", "initialize_central_adapter")
FATES = {"awaited": 50, "wait_for": 20, "cancel future": 15, "cancel task": 15}
FAULTS = {"drop": 35, "remove": 25, "power": 10, "unplug": 10, "daemon": 20}
# ERROR records that a stock bluetoothd never causes: it answers a Disconnect of a device that is
# not connected with success; and a connect cut short by the host's own disconnect is no failure.
# BlueZ gives a pending Connect up with the same reason when the device or adapter goes away, so
# such a record is false only when nothing went away in the second around it.
DISCONNECT_NOT_CONNECTED = ("Failed to disconnect", "NotConnected")
CONNECT_GIVEN_UP = ("Failed to connect", ("Cancelled", "br-connection-canceled"))
GOING_AWAY = ("device removed", "adapter unplugged")


def state_name(state) -> str:
    return next(name for name in ("Connecting", "Connected", "Disconnecting", "Disconnected")
                if state is getattr(State, name))


def final_report_faults(states) -> tuple[list[tuple[int, str]], int]:
    """Where a headband's report sequence breaks "one final report per Connecting": [(index,
    what)], and how many Connecting still wait for their final report at the end.

    Connected and Disconnected are final reports; Disconnecting (from disconnect_ble) is none.
    Connects of one headband take turns, so several Connecting may be open at once. A
    Disconnected after a reported Connected is the end of that link (the event listener's one
    report), with or without an open Connecting; it may also be the final report of the connect
    that was running when the link ended (one report for both), so the number of open
    Connecting is tracked as a range: `low` if it was, `high` if it was not. Any other final
    report needs an open Connecting: one more is a second final report."""
    low = high = connecting = finals = 0
    link_reported = False
    faults = []
    for index, state in enumerate(states):
        if state is State.Connecting:
            low, high, connecting = low + 1, high + 1, connecting + 1
        elif state is State.Disconnected and link_reported:
            link_reported = False
            low = max(low - 1, 0)
        elif state is State.Connected or state is State.Disconnected:
            finals += 1
            if high == 0:
                faults.append((index, f"{state_name(state)}: a final report too many by then ({connecting} "
                                      f"Connecting, {finals} final reports besides the ends of reported links)"))
            low, high = max(low - 1, 0), max(high - 1, 0)
            link_reported = state is State.Connected
    return faults, low


def stub_awaitables() -> set[str]:
    """The awaitables the installed stub declares: module functions returning `_Done` and the
    device commands of NocturneDevice (its synchronous methods have concrete types)."""
    stub = ast.parse(Path(sdk.__file__).with_name("restiva_sdk.pyi").read_text())
    names = {f.name for f in stub.body if isinstance(f, ast.FunctionDef) and ast.unparse(f.returns) == "_Done"}
    device = next(c for c in stub.body if isinstance(c, ast.ClassDef) and c.name == "NocturneDevice")
    return names | {f"NocturneDevice.{f.name}" for f in device.body
                    if isinstance(f, ast.FunctionDef) and ast.unparse(f.returns) == "typing.Any"}


def call_name(owner, name: str) -> str:
    return f"NocturneDevice.{name}" if owner is D else name


@dataclass
class Problem:
    kind: str
    band: int | None  # None: the adapter's, or the test's own
    when: float  # when it began
    text: str
    call: "Call | None" = None  # an unsettled future's call


@dataclass
class Call:
    number: int
    name: str
    band: int | None  # None: a call of the adapter
    fate: str
    started: float
    future: asyncio.Future
    settled: float | None = None
    letting_go: asyncio.Task | None = None  # the host's task that awaits or cancels the future

    def result(self) -> str:
        if not self.future.done():
            return "pending"
        if self.future.cancelled():
            return "cancelled"
        error = self.future.exception()
        return f"raised {error}"[:90] if error else repr(self.future.result())[:40]


class Storm:
    """The host's calls, the faults and what came of them, on the running loop."""

    def __init__(self, bluez, rng: random.Random):
        self.bluez = bluez
        self.rng = rng
        self.loop = asyncio.get_running_loop()
        self.paths = [bluez.add_headband(ADDRESS.format(band), known=True) for band in range(BANDS)]
        self.ids = [path.removeprefix("/org/bluez/") for path in self.paths]
        self.t0 = self.loop.time()
        self.wall = time.time() - self.t0  # a log record's `created` less this: its loop time
        self.calls: list[Call] = []
        self.faults: list[tuple[float, int | None, str]] = []  # (time, headband or None: all, what)
        self.reports = Recorder()  # (time, device id, state), from the module's threads
        self.adapter_states = Recorder()  # (state,)
        self.waits: set[asyncio.Task] = set()
        # Closed from bluetoothd's return until the module has followed it (the adapter's state
        # reported) or the host has initialised the adapter again: a host makes no calls meanwhile.
        self.open = asyncio.Event()
        self.open.set()
        self.over = False

    def on_state(self, device_id, state) -> None:
        self.reports(self.loop.time(), device_id, state)

    async def fake(self, method: str, *args, **kwargs):
        """A control call of the fake, off the loop (the module's callbacks keep arriving)."""
        return await asyncio.to_thread(getattr(self.bluez, method), *args, **kwargs)

    # ---- the host -----------------------------------------------------------------------------

    def start(self, band: int | None, name: str, make, fate: str | None = None) -> Call:
        """Calls `make()` and lets go of its future by `fate` (drawn when not given)."""
        fate = fate or self.rng.choices(list(FATES), weights=list(FATES.values()))[0]
        call = Call(len(self.calls), name, band, fate, self.loop.time(), make())
        call.future.add_done_callback(lambda _: setattr(call, "settled", self.loop.time()))
        self.calls.append(call)
        call.letting_go = asyncio.ensure_future(self.let_go(call))
        self.waits.add(call.letting_go)
        call.letting_go.add_done_callback(self.waits.discard)
        return call

    async def let_go(self, call: Call) -> None:
        delay = self.rng.uniform(0, 0.2)
        waiting = asyncio.ensure_future(outcome(call.future, delay if call.fate == "wait_for" else None))
        if call.fate.startswith("cancel"):
            await asyncio.sleep(delay)
            (call.future if call.fate == "cancel future" else waiting).cancel()
        await asyncio.gather(waiting, return_exceptions=True)

    def start_on(self, band: int, owner, name: str, *args) -> None:
        device_id = self.ids[band]
        self.start(band, call_name(owner, name), lambda: getattr(owner, name)(device_id, *args))

    async def host(self) -> None:
        weights = [weight for weight, *_ in CALLS]
        while not self.over:
            await self.open.wait()
            if len(self.waits) < IN_FLIGHT:
                band = self.rng.randrange(BANDS)
                if self.rng.random() < 0.08:  # Connect, then Cancel
                    self.start_on(band, sdk, "connect_ble")
                    if self.rng.random() < 0.5:
                        await asyncio.sleep(0)
                    self.start_on(band, sdk, "disconnect_ble")
                else:
                    _, owner, name, args = self.rng.choices(CALLS, weights)[0]
                    self.start_on(band, owner, name, *args)
            await asyncio.sleep(self.rng.uniform(0, 0.03))

    async def scanner(self) -> None:
        found = Recorder()
        while not self.over:
            await asyncio.sleep(self.rng.uniform(1, 3))
            await self.open.wait()
            sdk.set_device_discovered_callback(found)
            await self.start(None, "start_scan_with_uuids",
                             lambda: sdk.start_scan_with_uuids([sdk.NOCTURNE_SERVICE_UUID])).letting_go
            await asyncio.sleep(self.rng.uniform(0.1, 0.5))
            await self.start(None, "stop_scan", sdk.stop_scan).letting_go

    # ---- the faults ---------------------------------------------------------------------------

    def fault(self, band: int | None, what: str) -> None:
        self.faults.append((self.loop.time(), band, what))

    async def add_headbands(self, bands) -> None:
        for band in bands:
            await self.fake("add_headband", ADDRESS.format(band), known=True)

    async def faults_loop(self) -> None:
        """One fault at a time, each undone before the next: the storm ends with all in place."""
        while not self.over:
            await asyncio.sleep(self.rng.uniform(0.3, 1.2))
            kind = self.rng.choices(list(FAULTS), weights=list(FAULTS.values()))[0]
            band = self.rng.randrange(BANDS)
            pause = self.rng.uniform(0, 0.5)
            if kind == "drop":
                await self.fake("disconnect_remote", self.paths[band])
                self.fault(band, "the headband ends the link")
            elif kind == "remove":  # a link it had ends first, or (out of range) with it unsignalled
                signalled = self.rng.random() < 0.5
                await self.fake("remove_device", self.paths[band], link_end_signalled=signalled)
                self.fault(band, "device removed" + ("" if signalled else ", its link's end unsignalled"))
                await asyncio.sleep(pause)
                await self.add_headbands([band])
                self.fault(band, "device found again")
            elif kind == "power":
                await self.fake("set_powered", "hci0", False)
                self.fault(None, "adapter off")
                await asyncio.sleep(pause)
                await self.fake("set_powered", "hci0", True)
                self.fault(None, "adapter on")
            elif kind == "unplug":
                await self.fake("remove_adapter", "hci0")
                self.fault(None, "adapter unplugged")
                await asyncio.sleep(pause)
                await self.fake("add_adapter", "hci0")
                await self.add_headbands(range(BANDS))
                self.fault(None, "adapter and headbands back")
            else:
                reported = len(self.adapter_states.calls)
                await self.fake("stop_daemon")
                self.fault(None, "bluetoothd stopped")
                await asyncio.sleep(pause)
                self.open.clear()
                await self.fake("start_daemon")
                if self.rng.random() < 0.5:
                    await self.initialize()
                    self.fault(None, "bluetoothd back, adapter initialised")
                else:
                    states = self.adapter_states
                    await wait_until(lambda: any(state != "Unknown" for (state,) in states.calls[reported:]), SETTLE_S)
                    self.fault(None, "bluetoothd back, followed by the module")
                self.open.set()

    async def initialize(self) -> None:
        for _ in range(3):
            call = self.start(None, "initialize_central_adapter", sdk.initialize_central_adapter, fate="awaited")
            await call.letting_go
            if call.future.exception() is None:
                return

    # ---- what came of it ----------------------------------------------------------------------

    def fault_times(self, band: int | None) -> list[float]:
        return [t for t, concerned, _ in self.faults if concerned is None or concerned == band]

    def reports_of(self, band: int) -> list[tuple[float, object]]:
        return [(t, state) for t, device_id, state in self.reports.calls if device_id == self.ids[band]]

    def open_attempts(self) -> int:
        return sum(final_report_faults([s for _, s in self.reports_of(band)])[1] for band in range(BANDS))

    async def quiet(self) -> None:
        """Waits until every future has settled and every Connecting has its final report, at
        most until the storm's last fault or call is SETTLE_S old; then a little longer for any
        report too many."""
        deadline = max([t for t, *_ in self.faults] + [c.started for c in self.calls]) + SETTLE_S
        while self.loop.time() < deadline and (any(c.settled is None for c in self.calls) or self.open_attempts()):
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.5)

    def events(self, call: Call, end: float) -> list[tuple[float, str]]:
        """What concerned `call` while it was pending, up to `end`: each fault that concerns its
        headband and, for a link call, each end of a link call of its headband made before it
        (the module's connects, disconnects and set-ups of one headband take turns in the order
        they were made: one waits for those before it)."""
        events = [(t, f"the fault at {t - self.t0:.3f}") for t in self.fault_times(call.band)]
        if call.name.endswith(LINK_CALLS):
            events += [(other.settled, f"the end of #{other.number} at {other.settled - self.t0:.3f}")
                       for other in self.calls[:call.number] if other.band == call.band
                       and other.name.endswith(LINK_CALLS) and other.settled is not None]
        return sorted(e for e in events if call.started < e[0] < end)

    def longest_waits(self, now: float):
        """(call, what began its longest wait, that wait) for each call: the longest time it was
        pending after its start or after an event that concerns it."""
        for call in self.calls:
            end = call.settled or now
            marks = [(call.started, "its start"), *self.events(call, end), (end, "")]
            wait, since = max((b[0] - a[0], a[1]) for a, b in zip(marks, marks[1:]))
            yield call, since, wait

    def problems(self, now: float) -> list[Problem]:
        """Each fault the storm found."""
        found = [Problem("unsettled future", call.band, call.started,
                         f"#{call.number} {call.name} ({call.fate}) started at {call.started - self.t0:.3f}, pending "
                         f"{wait:.1f} s after {since}, "
                         f"{'ended: ' + call.result() if call.settled else 'still pending'}", call)
                 for call, since, wait in self.longest_waits(now) if wait > SETTLE_S]
        for band in range(BANDS):
            reports = self.reports_of(band)
            faults, left_open = final_report_faults([state for _, state in reports])
            found += [Problem("second final report", band, reports[index][0],
                              f"{what} at {reports[index][0] - self.t0:.3f}") for index, what in faults]
            connecting = [t for t, state in reports if state is State.Connecting]
            if left_open:
                found.append(Problem("Connecting without final report", band, connecting[-left_open],
                                     f"{left_open} Connecting without a final report, the first at "
                                     f"{connecting[-left_open] - self.t0:.3f} or later"))
            finals = [(t, state) for t, state in reports if state is State.Connected or state is State.Disconnected]
            connected = self.bluez.device_connected(self.paths[band])
            last = state_name(finals[-1][1]) if finals else "none"
            if last != ("Connected" if connected else "Disconnected"):
                found.append(Problem("wrong last report", band, finals[-1][0] if finals else self.t0,
                                     f"last final report {last}, the fake's Connected is {connected}"))
        return found

    def timeline(self, band: int | None, since: float, when: float, calls: set[int]) -> list[str]:
        """What concerned `band` from `since` up to `when` (the last 25 events) and in the second
        after it (the first 6): faults, reports, its connects and disconnects, and the calls
        numbered in `calls`."""
        events = [(t, f"FAULT {what}") for t, concerned, what in self.faults if concerned is None or concerned == band]
        for call in self.calls:
            if call.band == band and (call.number in calls or call.name.endswith(LINK_CALLS)):
                events.append((call.started, f"call  #{call.number} {call.name} ({call.fate})"))
                if call.settled is not None:
                    events.append((call.settled, f"done  #{call.number} {call.name}: {call.result()}"))
        if band is not None:
            events += [(t, f"REPORT {state_name(state)}") for t, state in self.reports_of(band)]
        events.sort()
        shown = [e for e in events if since <= e[0] <= when][-25:] + [e for e in events if when < e[0] <= when + 1][:6]
        return [f"    {t - self.t0:9.3f}  {text}" for t, text in shown]

    TIMELINE_KINDS = ("unsettled future", "second final report", "Connecting without final report",
                      "wrong last report")

    def describe(self, problems) -> list[str]:
        """Per headband the first three problems of each kind, each with a timeline that leads up
        to it (unless an earlier one shows it)."""
        lines = []
        for band in sorted({p.band for p in problems}, key=lambda b: -1 if b is None else b):
            own = [p for p in problems if p.band == band]
            lines.append(f"{'the adapter' if band is None else f'headband {band}'}:")
            shown_until = self.t0 - 1
            for kind in dict.fromkeys(p.kind for p in own):
                of_kind = sorted((p for p in own if p.kind == kind), key=lambda p: p.when)
                more = f" (and {len(of_kind) - 3} more)" if len(of_kind) > 3 else ""
                for problem in of_kind[:3]:
                    lines.append(f"  - {kind}: {problem.text}{more}")
                    more = ""
                    if kind in self.TIMELINE_KINDS and problem.when > shown_until:
                        calls = {problem.call.number} if problem.call else set()
                        since = max(problem.when - 3, shown_until)
                        lines += ["    ...", *self.timeline(band, since, problem.when, calls)]
                        shown_until = problem.when + 1
        return lines

    def false_errors(self, records) -> list[tuple[float, str]]:
        """(time, message) of the ERROR records that a stock bluetoothd never causes."""
        gone = [t for t, _, what in self.faults if what.startswith(GOING_AWAY)]
        found = []
        for record in records:
            message, when = record.getMessage(), record.created - self.wall
            what, why = DISCONNECT_NOT_CONNECTED
            given_up, reasons = CONNECT_GIVEN_UP
            if (message.startswith(what) and why in message) or (
                    message.startswith(given_up) and any(r in message for r in reasons)
                    and not any(-1 <= when - t <= 1 for t in gone)):
                found.append((when - self.t0, message))
        return found

    def summary(self, now: float) -> str:
        fates = Counter(call.fate for call in self.calls)
        faults = Counter(what for _, _, what in self.faults)
        states = Counter(state_name(state) for *_, state in self.reports.calls)
        call, since, wait = max(self.longest_waits(now), key=lambda w: w[2])
        return (f"{len(self.calls)} calls ({', '.join(f'{n} {f}' for f, n in fates.items())}); "
                f"{len(self.faults)} fault steps ({', '.join(f'{n} {f}' for f, n in faults.items())}); "
                f"reports {dict(states)}; longest wait {wait:.2f} s (#{call.number} {call.name}, after {since})")


async def after_the_storm(storm: Storm) -> list[tuple[int, str]]:
    """Each headband disconnected if it is connected, connected again and read: (headband, what
    went wrong)."""
    failures = []
    for band, device_id in enumerate(storm.ids):
        path, owner = storm.paths[band], f"after-{band}"
        storm.bluez.headband(path).set_state(owner=owner)
        try:
            if storm.bluez.device_connected(path):
                await asyncio.wait_for(sdk.disconnect_ble(device_id), SETTLE_S)
                await wait_until(lambda: not storm.bluez.device_connected(path))
            await asyncio.wait_for(sdk.connect_ble(device_id), SETTLE_S)
            read = await asyncio.wait_for(D.read_owner_id(device_id), SETTLE_S)
        except (asyncio.TimeoutError, AssertionError):
            failures.append((band, f"a disconnect, connect or read took longer than {SETTLE_S} s"))
            continue
        last = state_name(storm.reports_of(band)[-1][1])
        if not storm.bluez.device_connected(path) or last != "Connected":
            failures.append((band, f"a fresh connect left Connected {storm.bluez.device_connected(path)}, "
                                   f"reported {last}"))
        if read != owner:
            failures.append((band, f"read_owner_id gave {read!r}, not {owner!r}"))
    return failures


@pytest.mark.parametrize("states, faults, left_open", [
    ("Connecting Connected", [], 0),
    ("Connecting Disconnected Disconnected", [2], 0),  # the failed connect's and the listener's
    ("Connecting Connecting Disconnected Connected", [], 0),  # overlapping connects take turns
    ("Connecting Connected Connecting Connected Disconnected", [], 0),
    ("Connecting Connected Disconnected Disconnected", [3], 0),
    ("Connecting Disconnecting Disconnected", [], 0),  # a connect cut short by a disconnect
    ("Connecting Connected Disconnecting Disconnected Connected", [4], 0),
    # The link ends while a connect is open: its report may be that connect's final report too.
    ("Connecting Connected Connecting Disconnected", [], 0),
    ("Connecting Connected Connecting Disconnected Disconnected", [], 0),
    ("Connecting Connected Connecting Connecting Disconnected Connected Connected", [], 0),
    ("Connecting Disconnecting", [], 1),
])
def test_final_reports_are_counted_per_connecting(states, faults, left_open):
    sequence = [getattr(State, name) for name in states.split()]
    found, still_open = final_report_faults(sequence)
    assert ([index for index, _ in found], still_open) == (faults, left_open)


def test_storm_of_calls_cancellations_and_faults_over_six_headbands(bluez, request):
    covered = {call_name(owner, name) for _, owner, name, _ in CALLS} | set(ADAPTER_CALLS)
    assert stub_awaitables() <= covered, "an awaitable is missing from the storm"

    def restore():  # the fake and the module as the later tests expect them
        bluez.set_timing(**bluez.DEFAULT_TIMING)
        bluez.start_daemon()
        if "hci0" not in bluez.adapters:
            bluez.add_adapter("hci0")
        bluez.set_powered("hci0", True)

        async def initialize():
            await asyncio.wait_for(sdk.initialize_central_adapter(), SETTLE_S)
        asyncio.run(initialize())
    request.addfinalizer(restore)
    bluez.set_timing(**LINK_TIMING)
    for setter in ("set_eeg_data_callback", "set_sleep_data_callback", "set_battery_level_callback"):
        getattr(sdk, setter)(lambda *_: None)

    async def main():
        loop_errors = Recorder()
        asyncio.get_running_loop().set_exception_handler(loop_errors)
        storm = Storm(bluez, random.Random(os.environ.get("RESTIVA_STORM_SEED", "21")))
        sdk.set_connection_state_callback(storm.on_state)
        sdk.set_adapter_state_callback(storm.adapter_states)
        await asyncio.gather(*(asyncio.wait_for(sdk.connect_ble(device_id), SETTLE_S) for device_id in storm.ids))
        actors = [asyncio.ensure_future(actor()) for actor in (storm.host, storm.scanner, storm.faults_loop)]
        await asyncio.sleep(STORM_S)
        storm.over = True
        storm.open.set()
        await asyncio.gather(*actors)
        await storm.quiet()
        problems, summary = storm.problems(storm.loop.time()), storm.summary(storm.loop.time())
        for call in storm.calls:  # what is still pending after all that frees its headband's turn
            call.future.cancel()
        if storm.waits:
            await asyncio.wait(storm.waits, timeout=SETTLE_S)
        problems += [Problem("after the storm", band, storm.loop.time(), text)
                     for band, text in await after_the_storm(storm)]
        problems += [Problem("loop error", None, storm.loop.time(),
                             f"{context['message']}: {context.get('exception')!r}") for _, context in loop_errors.calls]
        return storm, problems, summary

    with LogRecords("") as log:
        storm, problems, summary = asyncio.run(main())
    errors = log.messages_at(logging.ERROR)
    false_errors = storm.false_errors(log.records_at(logging.ERROR))
    text = [f"storm of {STORM_S:g} s: {summary}",
            f"found: {dict(Counter(p.kind for p in problems))}; false ERROR records "
            f"{dict(Counter(message.split(':')[0] for _, message in false_errors))} of {len(errors)}",
            *(f"  false at {when:.3f}: {message}" for when, message in false_errors[:5]),
            f"unsettled futures by call: {dict(Counter(p.call.name for p in problems if p.call))}",
            *(f"  ERROR x{n}: {m}" for m, n in Counter(m[:100] for m in errors).most_common(8)),
            *storm.describe(problems)]
    print("\n".join(text))
    assert not problems and not false_errors, "\n".join(text)

"""A typed host program (checked with mypy --strict against the installed stub): finds the first
Nocturne headband, sets it up, keeps its EEG in a ring buffer, reports its battery, keeps the
headband connected (through failed attempts, and across BlueZ restarts and adapter power
cycles), and ends on Ctrl-C or after --seconds.

Against real hardware it needs BlueZ; against the fake BlueZ and a simulated headband:

    .venv/bin/python tests/fakes/run_fake.py --scenario examples/one_headband.json -- \\
        .venv/bin/python examples/typed_host.py --seconds 3
"""
from __future__ import annotations

import argparse
import asyncio
import collections
import contextlib
import logging

import restiva_sdk
from restiva_sdk import ConnectionState, ContactState, EEGData, MsgType, NocturneDevice, ScanResult

EEG_RING_SAMPLES = 250 * 60  # about one minute of samples
RECONNECT_PAUSE_S = 2.0  # between two connect attempts, so that a headband out of reach is not hammered


class Host:
    """State shared with the callbacks, which run on the module's threads: each callback only
    hands its data to the event loop, where the state is kept."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.found: asyncio.Queue[ScanResult] = asyncio.Queue()
        self.links: dict[str, ConnectionState] = {}  # each headband's latest report
        self.powered = True  # initialize_central_adapter found the adapter; its callback tells more
        self.news = asyncio.Event()  # a link report or an adapter state came in
        self.eeg: collections.deque[float] = collections.deque(maxlen=EEG_RING_SAMPLES)
        self.packets = 0
        self.streaming = False  # EEG came in since the last set-up

    def on_discovered(self, result: ScanResult) -> None:
        self.loop.call_soon_threadsafe(self.found.put_nowait, result)

    def on_adapter_state(self, state: str) -> None:
        self.loop.call_soon_threadsafe(self.note_adapter_state, state)

    def on_connection_state(self, device_id: str, state: ConnectionState) -> None:
        self.loop.call_soon_threadsafe(self.note_link, device_id, state)

    def on_battery(self, device_id: str, level: int) -> None:
        self.loop.call_soon_threadsafe(print, f"{device_id}: battery {level} %")

    def on_eeg(self, device_id: str, data: EEGData) -> None:
        self.loop.call_soon_threadsafe(self.keep_eeg, device_id, data.eeg_voltages)

    def note_adapter_state(self, state: str) -> None:
        """"Unknown" (BlueZ is away), "PoweredOff" or "PoweredOn": connects succeed only in the
        last one."""
        print(f"adapter: {state}")
        self.powered = state == "PoweredOn"
        self.news.set()

    def note_link(self, device_id: str, state: ConnectionState) -> None:
        self.links[device_id] = state
        self.news.set()

    def link_down(self, device_id: str) -> bool:
        """The latest report says the link is down (no report yet: it never came up)."""
        return self.links.get(device_id, ConnectionState.Disconnected) == ConnectionState.Disconnected

    def keep_eeg(self, device_id: str, voltages: list[float]) -> None:
        if not self.streaming:
            self.streaming = True
            print(f"{device_id}: EEG streaming")
        self.eeg.extend(voltages)
        self.packets += 1


async def find_headband(host: Host) -> ScanResult:
    restiva_sdk.set_device_discovered_callback(host.on_discovered)  # stop_scan clears it
    await restiva_sdk.start_scan_with_uuids([restiva_sdk.NOCTURNE_SERVICE_UUID])
    try:
        return await host.found.get()
    finally:
        await restiva_sdk.stop_scan()


async def set_up(host: Host, device_id: str) -> None:
    """Connects and subscribes. A connect that fails raises nothing (the connection-state
    callback tells), but read_device_battery then raises RuntimeError: it comes first, so that
    a failed attempt ends at once rather than after the reads' 3 s waits for a reply."""
    host.streaming = False
    await restiva_sdk.setup_device(device_id, "typed-host")
    await NocturneDevice.read_device_battery(device_id)  # the level arrives through the callback
    await restiva_sdk.subscribe_eeg(device_id, 0)
    model: MsgType = NocturneDevice.get_device_type(device_id)
    contact: ContactState = await NocturneDevice.read_contact_state(device_id)
    print(f"{device_id}: model {int(model)}, serial {NocturneDevice.get_device_sn(device_id) or '?'}, "
          f"contact {contact}, owner {await NocturneDevice.read_owner_id(device_id)!r}")


async def keep_connected(host: Host, device_id: str) -> None:
    """Sets the headband up whenever its latest report says the link is down and the adapter is
    on, with a pause between two attempts; an attempt that fails leaves the link down and so
    leads to the next one. Reports are states and only the latest one counts: connects that end
    together each send their own Disconnected, and a report may come after the awaitable that
    caused it has resolved, so nothing here depends on their order. A new link needs its
    subscriptions again: set_up makes them. Cancelling the task ends it: CancelledError is let
    through."""
    host.news.set()  # the first set-up
    while True:
        await host.news.wait()
        host.news.clear()
        if not host.powered or not host.link_down(device_id):
            continue
        print(f"{device_id}: not connected, connecting")
        try:
            await set_up(host, device_id)
        except RuntimeError as error:  # the link did not come up, or went down during the set-up
            print(f"{device_id}: set-up failed ({error}), next try in {RECONNECT_PAUSE_S:g} s")
        await asyncio.sleep(RECONNECT_PAUSE_S)


async def main(seconds: float | None) -> None:
    host = Host(asyncio.get_running_loop())
    # Set even by a host that does not care: without it every adapter event logs an error.
    restiva_sdk.set_adapter_state_callback(host.on_adapter_state)
    restiva_sdk.set_connection_state_callback(host.on_connection_state)
    restiva_sdk.set_battery_level_callback(host.on_battery)
    restiva_sdk.set_eeg_data_callback(host.on_eeg)

    await restiva_sdk.initialize_central_adapter()
    headband = await find_headband(host)
    print(f"Found {headband.name} ({headband.id}), RSSI {headband.rssi} dBm")
    reconnecting = asyncio.create_task(keep_connected(host, headband.id))
    try:
        # Returns early only if the task fails: awaiting it below then raises its error.
        await asyncio.wait({reconnecting}, timeout=seconds)
    finally:
        reconnecting.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await reconnecting
        await restiva_sdk.unsubscribe_eeg(headband.id)
        await restiva_sdk.disconnect_ble(headband.id)
        print(f"{host.packets} EEG packets, {len(host.eeg)} samples kept")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--seconds", type=float, help="run this long (default: until Ctrl-C)")
    arguments = parser.parse_args()
    logging.basicConfig(level=logging.WARNING)  # the module's protocol messages are INFO records
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(main(arguments.seconds))

"""A typed host program (checked with mypy --strict against the installed stub): finds the first
Nocturne headband, sets it up, keeps its EEG in a ring buffer, reports its battery, connects
again after the headband drops the link, and ends on Ctrl-C or after --seconds.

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


class Host:
    """State shared with the callbacks, which run on the module's threads: each callback only
    hands its data to the event loop."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.found: asyncio.Queue[ScanResult] = asyncio.Queue()
        self.links: asyncio.Queue[tuple[str, ConnectionState]] = asyncio.Queue()
        self.eeg: collections.deque[float] = collections.deque(maxlen=EEG_RING_SAMPLES)
        self.packets = 0

    def on_discovered(self, result: ScanResult) -> None:
        self.loop.call_soon_threadsafe(self.found.put_nowait, result)

    def on_connection_state(self, device_id: str, state: ConnectionState) -> None:
        self.loop.call_soon_threadsafe(self.links.put_nowait, (device_id, state))

    def on_battery(self, device_id: str, level: int) -> None:
        self.loop.call_soon_threadsafe(print, f"{device_id}: battery {level} %")

    def on_eeg(self, device_id: str, data: EEGData) -> None:
        self.loop.call_soon_threadsafe(self.keep_eeg, data.eeg_voltages)

    def keep_eeg(self, voltages: list[float]) -> None:
        self.eeg.extend(voltages)
        self.packets += 1


async def find_headband(host: Host) -> ScanResult:
    restiva_sdk.set_device_discovered_callback(host.on_discovered)  # stop_scan clears it
    await restiva_sdk.start_scan_with_uuids([restiva_sdk.NOCTURNE_SERVICE_UUID])
    try:
        return await host.found.get()
    finally:
        await restiva_sdk.stop_scan()


async def set_up(device_id: str) -> None:
    await restiva_sdk.setup_device(device_id, "typed-host")
    await restiva_sdk.subscribe_eeg(device_id, 0)
    model: MsgType = NocturneDevice.get_device_type(device_id)
    contact: ContactState = await NocturneDevice.read_contact_state(device_id)
    print(f"{device_id}: model {int(model)}, serial {NocturneDevice.get_device_sn(device_id) or '?'}, "
          f"contact {contact}, owner {await NocturneDevice.read_owner_id(device_id)!r}")
    await NocturneDevice.read_device_battery(device_id)  # the level arrives through the callback


async def keep_connected(host: Host, device_id: str) -> None:
    """Connects again whenever the link drops; the connection-state callback tells. Reports are
    states and the latest one counts: connects that end together (overlapping ones cut short by
    one disconnect, or failing together) each send their own Disconnected, and the reports
    already received after a Disconnected make it stale. A new link needs its subscriptions
    again: set_up makes them."""
    while True:
        reports = [await host.links.get()]
        while not host.links.empty():
            reports.append(host.links.get_nowait())
        states = [state for changed, state in reports if changed == device_id]
        if states and states[-1] == ConnectionState.Disconnected:
            print(f"{device_id}: link lost, connecting again")
            await set_up(device_id)


async def main(seconds: float | None) -> None:
    host = Host(asyncio.get_running_loop())
    restiva_sdk.set_connection_state_callback(host.on_connection_state)
    restiva_sdk.set_battery_level_callback(host.on_battery)
    restiva_sdk.set_eeg_data_callback(host.on_eeg)

    await restiva_sdk.initialize_central_adapter()
    headband = await find_headband(host)
    print(f"Found {headband.name} ({headband.id}), RSSI {headband.rssi} dBm")
    await set_up(headband.id)
    reconnecting = asyncio.create_task(keep_connected(host, headband.id))
    try:
        await asyncio.sleep(seconds if seconds is not None else float("inf"))
    finally:
        reconnecting.cancel()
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

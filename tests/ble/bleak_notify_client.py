#!/usr/bin/env python3
"""bleak's side of the notification benchmark: connects to the headband AA:BB:CC:DD:EE:01 of
the fake BlueZ (on DBUS_SYSTEM_BUS_ADDRESS), subscribes to its notify characteristic, asks the
fake for COUNT EEG packets as fast as it can send them and counts them in. Prints one JSON line:
{"count", "seconds", "cpu_seconds"} (wall time from the request to the last notification, and
this process's CPU time over the same span)."""
import asyncio
import json
import os
import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from bleak import BleakClient, BleakScanner  # noqa: E402
from dbus_fast import Message  # noqa: E402
from dbus_fast.aio import MessageBus  # noqa: E402

from fakes.gatt_profiles import MODELS, notify_char_uuid  # noqa: E402

DEVICE = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def main(count: int) -> dict:
    bus = await MessageBus(bus_address=os.environ["DBUS_SYSTEM_BUS_ADDRESS"]).connect()
    device = await BleakScanner.find_device_by_filter(
        lambda d, adv: d.address == "AA:BB:CC:DD:EE:01", timeout=10, service_uuids=[MODELS["nocturne"][1]])
    done = asyncio.Event()
    received = 0

    def on_value(_, data: bytearray) -> None:
        nonlocal received
        received += 1
        if received == count:
            done.set()

    async with BleakClient(device) as client:
        await client.start_notify(notify_char_uuid("nocturne"), on_value)
        start, cpu_start = time.perf_counter(), cpu_seconds()
        await bus.call(Message(destination="org.bluez", path="/", interface="org.restiva.FakeBluez.Control",
                               member="Call", signature="ss",
                               body=["headband.stream_eeg", json.dumps({"device": DEVICE, "count": count, "interval": 0})]))
        await asyncio.wait_for(done.wait(), 300)
        seconds, cpu = time.perf_counter() - start, cpu_seconds() - cpu_start
    bus.disconnect()
    return {"count": count, "seconds": seconds, "cpu_seconds": cpu}


if __name__ == "__main__":
    print(json.dumps(asyncio.run(main(int(sys.argv[1])))), flush=True)

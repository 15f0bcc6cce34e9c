#!/usr/bin/env python3
"""Host CPU per EEG packet from the link to a Python callback, through the installed
restiva_sdk module beside the pipeline a host would write without it (bleak start_notify, a
Python frame parser with crcmod, PyPI protobuf, scaled voltages, a Python callback). Both
callbacks only count. Run by hand under the fake, never as a test:

    .venv/bin/python tests/fakes/run_fake.py -- .venv/bin/python tests/ble/eeg_end_to_end_bench.py [--count N]

Each (rate, pipeline) runs in a fresh child process against the same fake headband: the fake's
full rate (interval 0) and paced at about 700 packets/s. "cpu_us" is the child's process CPU
time (time.process_time: every thread) from the stream request to the last packet, per packet sent;
"delivered" counts the callback's calls against the notifications the fake sent.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

ADDRESS = "AA:BB:CC:DD:EE:01"
DEVICE = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"
DEVICE_ID = DEVICE.removeprefix("/org/bluez/")
EEG_SCALE = 6400049.0 / 16777216.0
RATES = {"full": 0.0, "paced": 0.001}  # the fake sleeps 1 ms between packets: about 700/s
QUIET_S = 1.0  # the stream is over once the fake has sent everything and nothing came for this long


def cpu_seconds() -> float:
    return time.process_time()  # every thread of the process, in nanoseconds (os.times ticks at 10 ms)


async def control(bus, method: str, **kwargs):
    from dbus_fast import Message, MessageType
    reply = await bus.call(Message(destination="org.bluez", path="/", interface="org.restiva.FakeBluez.Control",
                                   member="Call", signature="ss", body=[method, json.dumps(kwargs)]))
    if reply.message_type == MessageType.ERROR:
        raise RuntimeError(f"control call {method} failed: {reply.error_name}: {reply.body}")
    return json.loads(reply.body[0])


async def control_bus():
    from dbus_fast.aio import MessageBus
    return await MessageBus(bus_address=os.environ["DBUS_SYSTEM_BUS_ADDRESS"]).connect()


async def sent(bus) -> int:
    return (await control(bus, "headband.stats", device=DEVICE))["notifications_sent"]


def thread_cpu() -> dict[str, list[float]]:
    """[CPU seconds, voluntary context switches (waits), involuntary ones (preemptions)] of this
    process's threads, summed by thread name (from /proc; CPU in 10 ms ticks)."""
    ticks = os.sysconf("SC_CLK_TCK")
    out: dict[str, list[float]] = {}
    for task in Path("/proc/self/task").iterdir():
        try:
            stat, status = (task / "stat").read_text(), (task / "status").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        switches = {line.split(":")[0]: int(line.split()[1]) for line in status.splitlines() if "ctxt_switches" in line}
        entry = out.setdefault(name, [0.0, 0, 0])
        entry[0] += (int(fields[11]) + int(fields[12])) / ticks
        entry[1] += switches["voluntary_ctxt_switches"]
        entry[2] += switches["nonvoluntary_ctxt_switches"]
    return out


class Counter:
    """The host callback: counts, and wakes the loop (from any thread) once `count` are in."""

    def __init__(self, count: int):
        self.count, self.received = count, 0
        self.loop = asyncio.get_running_loop()
        self.done = asyncio.Event()

    def __call__(self, *_) -> None:
        self.received += 1
        if self.received == self.count:
            self.loop.call_soon_threadsafe(self.done.set)


async def stream(bus, interval: float, counter: Counter) -> dict:
    """Asks for `counter.count` EEG packets and waits until they are in, or until the fake has
    sent them all and nothing more arrived for QUIET_S."""
    before = await sent(bus)
    threads_start = thread_cpu()
    start, cpu_start = time.perf_counter(), cpu_seconds()
    await control(bus, "headband.stream_eeg", device=DEVICE, count=counter.count, interval=interval)
    last = -1
    while not counter.done.is_set():
        try:
            await asyncio.wait_for(counter.done.wait(), QUIET_S)
        except asyncio.TimeoutError:
            if counter.received == last and await sent(bus) - before >= counter.count:
                break
            last = counter.received
    seconds, cpu = time.perf_counter() - start, cpu_seconds() - cpu_start
    threads = {}
    for name, (cpu_s, waits, preempted) in thread_cpu().items():
        cpu_0, waits_0, preempted_0 = threads_start.get(name, (0.0, 0, 0))
        if waits + preempted > waits_0 + preempted_0:
            threads[name] = {"cpu_s": round(cpu_s - cpu_0, 2), "waits": waits - waits_0, "preempted": preempted - preempted_0}
    return {"sent": await sent(bus) - before, "delivered": counter.received, "seconds": seconds, "cpu_seconds": cpu,
            "thread_cpu_seconds": threads}


# ---- the module ------------------------------------------------------------------------------------

async def run_module(count: int, interval: float) -> dict:
    import restiva_sdk as sdk
    bus = await control_bus()
    discovered = asyncio.Event()
    loop = asyncio.get_running_loop()
    sdk.set_device_discovered_callback(lambda r: r.id == DEVICE_ID and loop.call_soon_threadsafe(discovered.set))
    await sdk.initialize_central_adapter()
    await sdk.start_scan_with_uuids([sdk.NOCTURNE_SERVICE_UUID])
    await asyncio.wait_for(discovered.wait(), 10)
    await sdk.stop_scan()
    await sdk.connect_ble(DEVICE_ID)
    counter = Counter(count)
    sdk.set_eeg_data_callback(counter)
    result = await stream(bus, interval, counter)
    sdk.set_eeg_data_callback(None)
    await sdk.disconnect_ble(DEVICE_ID)
    bus.disconnect()
    return result


# ---- bleak and Python ------------------------------------------------------------------------------

class FrameParser:
    """Header search, CRC-16/MODBUS with crcmod, protobuf payload: what a host would write."""
    PREFIX = b"KVTQ\x02"

    def __init__(self, on_message):
        import crcmod.predefined
        from support.nocturne_pb import load
        self.crc16 = crcmod.predefined.mkCrcFun("modbus")
        self.main_app = load().MainApp
        self.buffer = bytearray()
        self.on_message = on_message

    def feed(self, data: bytes) -> None:
        buffer = self.buffer
        buffer += data
        while len(buffer) >= 14:
            start = buffer.find(self.PREFIX)
            if start < 0:
                del buffer[:-4]
                return
            del buffer[:start]
            if len(buffer) < 14:
                return
            length = 14 + int.from_bytes(buffer[7:9], "little")
            if len(buffer) < length:
                return
            frame = bytes(buffer[:length])
            del buffer[:length]
            if self.crc16(frame[:-2]) == int.from_bytes(frame[-2:], "little"):
                message = self.main_app()
                message.ParseFromString(frame[12:-2])
                self.on_message(message)


async def run_bleak(count: int, interval: float) -> dict:
    from bleak import BleakClient, BleakScanner
    from fakes.gatt_profiles import MODELS, notify_char_uuid
    bus = await control_bus()
    on_eeg = Counter(count)

    def on_message(message) -> None:
        if message.HasField("afe_data") and message.afe_data.channel_adc_value:
            samples = message.afe_data.channel_adc_value[0]
            voltages = [int.from_bytes(samples[i:i + 3], "big", signed=True) * EEG_SCALE
                        for i in range(0, len(samples) - 2, 3)]
            on_eeg(DEVICE_ID, voltages)

    parser = FrameParser(on_message)
    device = await BleakScanner.find_device_by_filter(
        lambda d, adv: d.address == ADDRESS, timeout=10, service_uuids=[MODELS["nocturne"][1]])
    async with BleakClient(device) as client:
        await client.start_notify(notify_char_uuid("nocturne"), lambda _, data: parser.feed(data))
        result = await stream(bus, interval, on_eeg)
    bus.disconnect()
    return result


# ---- driver ----------------------------------------------------------------------------------------

async def set_scene() -> None:
    """Adds the headband unless an earlier run under the same fake did."""
    bus = await control_bus()
    try:
        await sent(bus)
    except RuntimeError:
        await control(bus, "add_headband", address=ADDRESS)
        await control(bus, "set_timing", advertise_interval=0.05)
    bus.disconnect()


def child(pipeline: str, count: int, interval: float) -> dict:
    out = subprocess.run([sys.executable, __file__, "--pipeline", pipeline, "--count", str(count),
                          "--interval", str(interval)], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"{pipeline} failed:\n{out.stderr[-4000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--rates", default=",".join(RATES), help="which of: " + ", ".join(RATES))
    parser.add_argument("--pipelines", default="bleak,module")
    parser.add_argument("--threads", action="store_true", help="also print CPU seconds by thread name")
    parser.add_argument("--pipeline", choices=("module", "bleak"))
    parser.add_argument("--interval", type=float)
    args = parser.parse_args()
    if args.pipeline:
        run = run_module if args.pipeline == "module" else run_bleak
        print(json.dumps(asyncio.run(run(args.count, args.interval))), flush=True)
        return
    asyncio.run(set_scene())
    print(f"{'rate':8s} {'pipeline':14s} {'delivered':>13s} {'packets/s':>10s} {'cpu_us/packet':>14s}")
    labels = {"bleak": "bleak+Python", "module": "restiva_sdk"}
    for name in args.rates.split(","):
        interval = RATES[name]
        for _ in range(args.rounds):
            for pipeline in args.pipelines.split(","):
                label = labels[pipeline]
                r = child(pipeline, args.count, interval)
                print(f"{name:8s} {label:14s} {r['delivered']:6d}/{r['sent']:<6d} {r['sent'] / r['seconds']:10.0f} "
                      f"{r['cpu_seconds'] / r['sent'] * 1e6:14.1f}", flush=True)
                if args.threads:
                    print(f"{'':24s} threads: {r['thread_cpu_seconds']}", flush=True)


if __name__ == "__main__":
    main()

"""The command-line runner that gives programs outside pytest a bus with the fake BlueZ."""
import json
import os
import subprocess
import sys
from pathlib import Path

RUN_FAKE = Path(__file__).with_name("run_fake.py")
# Lists the bus objects the way a C++ test would see them, then exits with status 3.
CHILD = """
import asyncio, os
from dbus_fast import Message
from dbus_fast.aio import MessageBus
async def main():
    bus = await MessageBus(bus_address=os.environ["DBUS_SYSTEM_BUS_ADDRESS"]).connect()
    reply = await bus.call(Message(destination="org.bluez", path="/", member="GetManagedObjects",
                                   interface="org.freedesktop.DBus.ObjectManager"))
    print(sorted(reply.body[0]))
asyncio.run(main())
raise SystemExit(3)
"""


def test_runs_a_command_against_the_scenario_and_returns_its_status(tmp_path):
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps([
        {"call": "add_headband", "address": "AA:BB:CC:DD:EE:01", "known": True},
        {"call": "headband.set_state", "device": "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", "contact": False},
    ]))
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SYSTEM_BUS_ADDRESS"}
    result = subprocess.run([sys.executable, str(RUN_FAKE), "--scenario", str(scenario), "--adapters", "hci0,hci1",
                             "--", sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 3, result.stderr
    assert result.stdout.strip() == str(["/org/bluez/hci0", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", "/org/bluez/hci1"])


def test_serves_until_stdin_closes_and_removes_nothing_it_was_given(tmp_path):
    process = subprocess.Popen([sys.executable, str(RUN_FAKE), "--socket-dir", str(tmp_path)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    assert line.startswith(f"DBUS_SYSTEM_BUS_ADDRESS=unix:path={tmp_path}/system_bus_socket")
    child = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=30,
                           env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": line.split("=", 1)[1].strip()})
    assert child.stdout.strip() == str(["/org/bluez/hci0"])
    process.stdin.close()
    assert process.wait(timeout=30) == 0
    assert tmp_path.is_dir()

#!/usr/bin/env python3
"""Runs a private system bus with the fake BlueZ for programs outside pytest (C++ tests).

    run_fake.py [--scenario FILE] [--adapters hci0,hci1] -- COMMAND [ARGS...]
        starts bus and fake, runs COMMAND with DBUS_SYSTEM_BUS_ADDRESS set, tears
        everything down and exits with COMMAND's exit status.
    run_fake.py [--scenario FILE] [--socket-dir DIR]
        starts bus and fake, prints "DBUS_SYSTEM_BUS_ADDRESS=<address>" on one line and
        serves until stdin closes or SIGTERM/SIGINT arrives.

A scenario is a JSON list of control calls made before COMMAND starts, for example
    [{"call": "add_headband", "address": "AA:BB:CC:DD:EE:01", "model": "vela", "known": true},
     {"call": "headband.set_state", "device": "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", "contact": false}]
During the run, tests steer the fake over D-Bus:
    org.bluez / org.restiva.FakeBluez.Control.Call(method, json_kwargs) -> json_result
(e.g. dbus-send --system --print-reply --dest=org.bluez / org.restiva.FakeBluez.Control.Call
 string:disconnect_remote 'string:{"path": "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"}').

A gtest program runs every test case under its own fake when the target gets
    set_property(TARGET <test> PROPERTY CROSSCOMPILING_EMULATOR <python> <repo>/tests/fakes/run_fake.py --)
since gtest_discover_tests runs the program (listing and each case) through that property.
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from fakes.private_bus import PrivateBus  # noqa: E402
from fakes.runner import FakeBluezThread  # noqa: E402


def apply_scenario(fake, calls: list[dict]) -> None:
    for entry in calls:
        kwargs = dict(entry)
        method = kwargs.pop("call")
        if method.startswith("headband."):
            getattr(fake.headband(kwargs.pop("device")), method[len("headband."):])(**kwargs)
        else:
            getattr(fake, method)(**kwargs)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--scenario", type=Path, help="JSON list of control calls to make first")
    parser.add_argument("--adapters", default="hci0", help="comma-separated adapter names ('' for none)")
    parser.add_argument("--socket-dir", type=Path, help="directory for the bus socket (default: temporary)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND [ARGS...]")
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    adapters = tuple(a for a in args.adapters.split(",") if a)

    with PrivateBus(args.socket_dir) as bus, FakeBluezThread(bus.address, adapters) as env:
        if args.scenario:
            apply_scenario(env.fake, json.loads(args.scenario.read_text()))
        if command:
            child = subprocess.Popen(command, env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": bus.address})
            for sig in (signal.SIGINT, signal.SIGTERM):
                signal.signal(sig, lambda signum, _: child.send_signal(signum))
            return child.wait()
        print(f"DBUS_SYSTEM_BUS_ADDRESS={bus.address}", flush=True)
        signal.signal(signal.SIGTERM, signal.default_int_handler)
        try:
            sys.stdin.read()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

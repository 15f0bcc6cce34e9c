#!/usr/bin/env python3
"""Serves the fake BlueZ on the bus named by DBUS_SYSTEM_BUS_ADDRESS (with adapter hci0) and
prints "ready" once it owns org.bluez; runs until killed. Tests kill it to see what the
Bluetooth link does when BlueZ goes away."""
import os
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from fakes.runner import FakeBluezThread  # noqa: E402

with FakeBluezThread(os.environ["DBUS_SYSTEM_BUS_ADDRESS"]):
    print("ready", flush=True)
    threading.Event().wait()

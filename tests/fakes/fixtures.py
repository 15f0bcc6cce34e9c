"""pytest fixtures for tests that need Bluetooth: a private system bus with the fake BlueZ.

Use them from any test area by importing them into that area's conftest.py:

    from fakes.fixtures import fake_bluez, private_bus  # noqa: F401

- `private_bus`: a started `PrivateBus`; DBUS_SYSTEM_BUS_ADDRESS points at it for the test.
- `fake_bluez`: a started `FakeBluezThread` on that bus with adapter hci0 powered;
  `fake_bluez.fake` is the synchronous control API (see FakeBluez), `fake_bluez.address`
  the bus address. Everything is stopped after the test, also when it fails.
"""
from __future__ import annotations

import pytest

from fakes.private_bus import PrivateBus
from fakes.runner import FakeBluezThread


@pytest.fixture
def private_bus(monkeypatch):
    with PrivateBus() as bus:
        monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address)
        yield bus


@pytest.fixture
def fake_bluez(private_bus):
    with FakeBluezThread(private_bus.address) as env:
        yield env

"""pytest fixtures for tests that need Bluetooth: a private system bus with the fake BlueZ.

Use them from any test area by importing them into that area's conftest.py:

    from fakes.fixtures import fake_bluez, private_bus, shared_fake_bluez, fake_bluez_session  # noqa: F401

- `private_bus`: a started `PrivateBus`; DBUS_SYSTEM_BUS_ADDRESS points at it for the test.
- `fake_bluez`: a started `FakeBluezThread` on its own bus with adapter hci0 powered;
  `fake_bluez.fake` is the synchronous control API (see FakeBluez), `fake_bluez.address`
  the bus address. Everything is stopped after the test, also when it fails.
- `shared_fake_bluez`: the same object, but one bus and fake serve the whole session
  (`fake_bluez_session`) and each test gets it `reset()`: for code under test that keeps
  process-wide bus connections (the extension module's adapter, its listener tasks).
"""
from __future__ import annotations

import os

import pytest

from fakes.private_bus import PrivateBus
from fakes.runner import FakeBluezThread

ENV = "DBUS_SYSTEM_BUS_ADDRESS"


@pytest.fixture
def private_bus(monkeypatch):
    with PrivateBus() as bus:
        monkeypatch.setenv(ENV, bus.address)
        yield bus


@pytest.fixture
def fake_bluez(private_bus):
    with FakeBluezThread(private_bus.address) as env:
        yield env


@pytest.fixture(scope="session")
def fake_bluez_session():
    previous = os.environ.get(ENV)
    with FakeBluezThread() as env:
        os.environ[ENV] = env.address
        try:
            yield env
        finally:
            if previous is None:
                os.environ.pop(ENV, None)
            else:
                os.environ[ENV] = previous


@pytest.fixture
def shared_fake_bluez(fake_bluez_session):
    fake_bluez_session.fake.reset()
    yield fake_bluez_session

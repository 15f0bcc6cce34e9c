"""Fixtures shared by the tests of the installed module.

The module keeps its central adapter and its D-Bus connection for the life of the process, so
every test here that needs Bluetooth uses one fake BlueZ for the whole session (`bluez`), with
the adapter initialised on it once. Callbacks are process-wide too: each test starts with all
six slots emptied.
"""
import asyncio

import pytest

import restiva_sdk
from fakes.fixtures import fake_bluez_session  # noqa: F401
from support.sdk_host import reset_callbacks


@pytest.fixture(scope="session")
def bluez(fake_bluez_session):  # noqa: F811
    """The session's fake BlueZ (its synchronous control API) with the module's adapter on it."""
    async def initialize():
        await restiva_sdk.initialize_central_adapter()

    asyncio.run(initialize())
    return fake_bluez_session.fake


@pytest.fixture(autouse=True)
def empty_callbacks():
    reset_callbacks(restiva_sdk)
    yield
    reset_callbacks(restiva_sdk)

"""Private bus and fake BlueZ on a background thread, driven synchronously from tests.

    with FakeBluezThread() as env:          # starts dbus-daemon, the fake and adapter hci0
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = env.address
        dev = env.fake.add_headband("AA:BB:CC:DD:EE:01", known=True)
        env.fake.headband(dev).set_contact(False)

`env.fake` forwards every call to the FakeBluez on its event loop and waits for the result;
objects with a CONTROL_API (the fake, a Headband) come back wrapped the same way.
"""
from __future__ import annotations

import asyncio
import inspect
import threading

from fakes.fake_bluez import FakeBluez
from fakes.private_bus import PrivateBus

CALL_TIMEOUT_S = 30


class SyncProxy:
    """Calls methods of an object that lives on an event loop from another thread."""

    def __init__(self, target, loop: asyncio.AbstractEventLoop):
        self._target = target
        self._loop = loop

    def __getattr__(self, name: str):
        if not callable(getattr(type(self._target), name, None)):
            return self._run(lambda: getattr(self._target, name))
        return lambda *args, **kwargs: self._run(lambda: getattr(self._target, name)(*args, **kwargs))

    def _run(self, fn):
        async def on_loop():
            result = fn()
            return await result if inspect.isawaitable(result) else result

        result = asyncio.run_coroutine_threadsafe(on_loop(), self._loop).result(CALL_TIMEOUT_S)
        return SyncProxy(result, self._loop) if hasattr(result, "CONTROL_API") else result


class FakeBluezThread:
    """Starts a private bus (unless `bus_address` is given), the fake and `adapters`; stops all."""

    def __init__(self, bus_address: str | None = None, adapters: tuple[str, ...] = ("hci0",)):
        self._bus = None if bus_address else PrivateBus()
        self.address = bus_address or ""
        self._adapters = adapters
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self.fake: FakeBluez | SyncProxy | None = None

    def start(self) -> "FakeBluezThread":
        if self._bus is not None:
            self.address = self._bus.start()
        try:
            self._loop = asyncio.new_event_loop()
            self._thread = threading.Thread(target=self._loop.run_forever, name="fake-bluez", daemon=True)
            self._thread.start()
            fake = asyncio.run_coroutine_threadsafe(FakeBluez.start(self.address), self._loop).result(CALL_TIMEOUT_S)
            self.fake = SyncProxy(fake, self._loop)
            for name in self._adapters:
                self.fake.add_adapter(name)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if self._loop is not None:
            if self.fake is not None:
                self.fake.stop()
                self.fake = None
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=10)
            self._loop.close()
            self._loop = None
        if self._bus is not None:
            self._bus.stop()

    def __enter__(self) -> "FakeBluezThread":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

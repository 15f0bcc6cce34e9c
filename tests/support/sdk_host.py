"""Helpers for tests that drive the installed restiva_sdk module like a host program.

- `Recorder`: a thread-safe list of callback calls; `await recorder.until(pred)` waits (bounded)
  until the calls satisfy `pred`. Host callbacks run on the module's runtime threads.
- `LogRecords`: a logging handler that keeps the records of one logger (the module's log bridge
  writes from runtime threads), with the same bounded wait.
- `outcome(future, timeout)`: awaits an awaitable's future as a host task would, and tells how
  the wait ended.
- `reset_callbacks()`: empties all six callback slots (they are process-wide).
- `connect(sdk, fake, address, model)`: adds a known headband to the fake BlueZ and connects it
  (the adapter must be initialised); returns (device id, headband proxy).
"""
from __future__ import annotations

import asyncio
import logging
import threading

WAIT_S = 5.0
CALLBACK_SETTERS = ("set_adapter_state_callback", "set_device_discovered_callback", "set_connection_state_callback",
                    "set_battery_level_callback", "set_sleep_data_callback", "set_eeg_data_callback")


async def wait_until(predicate, timeout: float = WAIT_S) -> None:
    """Polls `predicate` on the running loop until it holds; fails after `timeout` seconds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        if loop.time() > deadline:
            raise AssertionError(f"condition not met within {timeout} s")
        await asyncio.sleep(0.01)


async def outcome(future, timeout: float | None = None):
    """`future`'s result (awaited within `timeout` s, if given), or the CancelledError or
    TimeoutError that stopped the wait."""
    try:
        return await (asyncio.wait_for(future, timeout) if timeout is not None else future)
    except (asyncio.CancelledError, asyncio.TimeoutError) as stop:
        return stop


class Recorder:
    """A callable that records its calls' argument tuples."""

    def __init__(self, action=None):
        self._lock = threading.Lock()
        self._calls: list[tuple] = []
        self._action = action

    def __call__(self, *args):
        with self._lock:
            self._calls.append(args)
        if self._action is not None:
            self._action(*args)

    @property
    def calls(self) -> list[tuple]:
        with self._lock:
            return list(self._calls)

    async def until(self, predicate=lambda calls: calls, timeout: float = WAIT_S) -> list[tuple]:
        await wait_until(lambda: predicate(self.calls), timeout)
        return self.calls


class LogRecords(logging.Handler):
    """Keeps the records of logger `name` (and its children) while installed as a context manager."""

    def __init__(self, name: str):
        super().__init__(logging.DEBUG)
        self._logger = logging.getLogger(name)
        self._lock = threading.Lock()
        self._records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        with self._lock:
            self._records.append(record)

    def messages(self, prefix: str = "") -> list[str]:
        with self._lock:
            return [r.getMessage() for r in self._records if r.getMessage().startswith(prefix)]

    def records_at(self, level: int) -> list[logging.LogRecord]:
        """The records at `level` or above."""
        with self._lock:
            return [r for r in self._records if r.levelno >= level]

    def messages_at(self, level: int) -> list[str]:
        """The messages of the records at `level` or above."""
        return [r.getMessage() for r in self.records_at(level)]

    async def until(self, prefix: str, count: int = 1, timeout: float = WAIT_S) -> list[str]:
        await wait_until(lambda: len(self.messages(prefix)) >= count, timeout)
        return self.messages(prefix)

    def __enter__(self) -> "LogRecords":
        self._logger.addHandler(self)
        return self

    def __exit__(self, *exc) -> None:
        self._logger.removeHandler(self)


def reset_callbacks(sdk) -> None:
    for name in CALLBACK_SETTERS:
        getattr(sdk, name)(None)


async def connect(sdk, fake, address: str, model: str = "nocturne", **headband_options):
    path = fake.add_headband(address, model=model, known=True, **headband_options)
    device_id = path.removeprefix("/org/bluez/")
    await sdk.connect_ble(device_id)
    assert fake.device_connected(path), f"{device_id} did not connect"
    return device_id, fake.headband(path)

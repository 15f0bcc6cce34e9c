"""examples/typed_host.py run as a user runs it, in its own process against a fake BlueZ of its
own: it keeps its headband connected and streaming through a connect that fails and through a
BlueZ restart, and ends cleanly."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from fakes.runner import FakeBluezThread
from support.paths import ROOT

ADDRESS = "AA:BB:CC:0E:07:01"
PATH = "/org/bluez/hci0/dev_" + ADDRESS.replace(":", "_")
WAIT_S = 60  # generous: each reconnect includes set-up reads and the example's pause


class Example:
    """The example as a child process; its standard output and error collected line by line."""

    def __init__(self, bus_address: str):
        self.lines: list[str] = []
        self.errors: list[str] = []  # standard error
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            [sys.executable, str(ROOT / "examples" / "typed_host.py")], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": bus_address, "PYTHONUNBUFFERED": "1"})
        self._readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                         for stream, lines in ((self.process.stdout, self.lines), (self.process.stderr, self.errors))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines: list[str]):
        for line in stream:
            with self._lock:
                lines.append(line.rstrip("\n"))

    def count(self, text: str) -> int:
        with self._lock:
            return sum(text in line for line in self.lines)

    def stop(self, timeout: float = WAIT_S) -> int:
        """Ctrl-C, as a user ends it; its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        for reader in self._readers:
            reader.join(10)
        return status

    def output(self) -> str:
        with self._lock:
            return "\n".join(self.lines + ["--- stderr ---"] + self.errors)


def wait_until(condition, what: str, example: Example, timeout: float = WAIT_S):
    deadline = time.monotonic() + timeout
    while not condition():
        assert example.process.poll() is None, f"the example ended while waiting for {what}:\n{example.output()}"
        assert time.monotonic() < deadline, f"no {what} within {timeout} s:\n{example.output()}"
        time.sleep(0.05)


def drop_and_fail_the_next_connect(fake):
    fake.inject_fault("Connect", path=PATH, error="Failed", message="le-connection-abort-by-local")
    fake.disconnect_remote(PATH)


def bluetoothd_gone_3_s(fake):
    fake.stop_daemon()
    time.sleep(3)
    fake.start_daemon()


def adapter_off_1_s(fake):
    fake.set_powered("hci0", False)
    time.sleep(1)
    fake.set_powered("hci0", True)


# How the link goes down while the example runs, and how many Connect calls at least it takes
# to have it up again.
OUTAGES = {
    "headband-drops-and-the-next-connect-fails": (drop_and_fail_the_next_connect, 2),
    "bluetoothd-gone-3-s": (bluetoothd_gone_3_s, 1),
    "adapter-off-1-s": (adapter_off_1_s, 1),
}


@pytest.fixture
def fake_bluez_alone():
    """A fake BlueZ on its own bus with one Nocturne headband, for a program in another process
    (this process's module stays on the session's bus)."""
    with FakeBluezThread() as env:
        env.fake.add_headband(ADDRESS, model="nocturne", sn="NOC0000001")
        yield env


@pytest.mark.parametrize("outage", OUTAGES, ids=list(OUTAGES))
def test_typed_host_is_connected_and_streaming_again_after_the_link_is_lost(fake_bluez_alone, outage):
    fake = fake_bluez_alone.fake
    band = fake.headband(PATH)
    lose_link, connects_needed = OUTAGES[outage]

    def streaming_since(subscriptions: int, notifications: int) -> bool:
        """Link up, EEG asked for again since, and notifications flowing."""
        return (fake.device_connected(PATH) and len(band.requests("afe_cfg.start")) > subscriptions
                and band.stats()["notifications_sent"] > notifications + 20)

    example = Example(fake_bluez_alone.address)
    try:
        wait_until(lambda: streaming_since(0, 0), "first link streaming", example)
        wait_until(lambda: example.count("EEG streaming") >= 1, "first 'EEG streaming' line", example)
        streamed = example.count("EEG streaming")
        subscriptions = len(band.requests("afe_cfg.start"))
        connects = len(fake.call_log(member="Connect"))

        lose_link(fake)
        notifications = band.stats()["notifications_sent"]
        wait_until(lambda: streaming_since(subscriptions, notifications), "link streaming again", example)
        wait_until(lambda: example.count("EEG streaming") > streamed, "'EEG streaming' line again", example)
        assert len(fake.call_log(member="Connect")) - connects >= connects_needed, example.output()
    finally:
        status = example.stop()
    assert status == 0, example.output()
    stderr = "\n".join(example.errors)
    assert "Traceback" not in stderr, example.output()
    # The example sets the adapter-state callback: BlueZ's departure and return, and power
    # changes, log no error.
    assert "Adapter state callback is not set" not in stderr, example.output()
    assert example.lines[-1].endswith("samples kept"), example.output()

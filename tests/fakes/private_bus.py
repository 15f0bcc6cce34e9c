"""A private dbus-daemon of type "system" in a temporary directory.

libdbus (and dbus-fast, bleak) take the system bus from DBUS_SYSTEM_BUS_ADDRESS, so a
test that exports `address` under that name talks to this daemon instead of the host's.
The configuration is private_bus.conf beside this file, which the C++ tests use too; its
policy allows everything, so owning org.bluez needs no further rule.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

# "{socket}" in it stands for the socket's path.
CONFIG_TEMPLATE = Path(__file__).with_name("private_bus.conf")

START_TIMEOUT_S = 10


class PrivateBus:
    """Starts the daemon on enter (or `start()`), stops it and removes its directory on exit."""

    def __init__(self, socket_dir: str | os.PathLike | None = None):
        self._given_dir = Path(socket_dir) if socket_dir else None
        self._dir: Path | None = None
        self._process: subprocess.Popen | None = None
        self.address = ""

    def start(self) -> str:
        if self._given_dir:
            self._given_dir.mkdir(parents=True, exist_ok=True)
            self._dir = self._given_dir
        else:
            self._dir = Path(tempfile.mkdtemp(prefix="restiva-bus-"))
        config = self._dir / "system-bus.conf"
        config.write_text(CONFIG_TEMPLATE.read_text().replace("{socket}", str(self._dir / "system_bus_socket")))
        self._process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=(self._dir / "dbus-daemon.log").open("w"),
            text=True)
        line = _read_line(self._process, START_TIMEOUT_S)
        if not line:
            log = (self._dir / "dbus-daemon.log").read_text()
            self.stop()
            raise RuntimeError(f"dbus-daemon did not report its address: {log}")
        self.address = line.strip()
        return self.address

    def stop(self) -> None:
        if self._process is not None:
            self._process.terminate()
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            if self._process.stdout:
                self._process.stdout.close()
            self._process = None
        if self._dir is not None and self._given_dir is None:
            shutil.rmtree(self._dir, ignore_errors=True)
        self._dir = None

    def __enter__(self) -> "PrivateBus":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def _read_line(process: subprocess.Popen, timeout: float) -> str:
    import selectors

    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout):
            return ""
    return process.stdout.readline()

"""The process's exit while a host callback does not return.

The module's exit hook waits for the threads inside Python a few seconds at most (EXIT_WAIT),
then the interpreter finalises with the thread still inside the callback and the process ends
with status 0. A callback that comes back while the interpreter finalises does not take the
process down (its thread stops where the interpreter refuses it the lock). Once the exit has
begun, the items for the host are dropped without a warning.

Each case runs a host program in a fresh process against a fake BlueZ of its own, which lives in
this process and goes on streaming while the host exits."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from fakes.fixtures import fake_bluez, private_bus  # noqa: F401

ADDRESS = "AA:BB:CC:0E:00:01"
EXIT_BOUND_S = 10  # from the return of asyncio.run to the end of the process
DROP_WARNING = "callback dispatcher is full"

HOST = textwrap.dedent("""
    import asyncio, atexit, logging, os, select, sys, threading, time

    kind, release = sys.argv[1], sys.argv[2]
    DEVICE = "hci0/dev_" + sys.argv[3].replace(":", "_")

    class Drops(logging.Handler):
        # Tells when the queue of the blocked callback overflows (the warnings still go to stderr).
        def __init__(self):
            super().__init__()
            self.seen = threading.Event()
        def emit(self, record):
            if "dispatcher is full" in record.getMessage():
                self.seen.set()

    logging.basicConfig(level=logging.WARNING, format="%(message)s")
    drops = Drops()
    logging.getLogger().addHandler(drops)
    import restiva_sdk as sdk

    wake_r, wake_w = os.pipe()
    inside = threading.Event()

    def block(*args):
        inside.set()
        os.read(wake_r, 1)  # until the pipe is written to: never, or while the interpreter finalises

    def on_state(device_id, state):
        if state is sdk.ConnectionState.Connected:
            block()

    class ReleaseWhileFinalising:
        # Stands in for sys.stdout, which the interpreter flushes once it has begun to finalise.
        def write(self, text):
            return len(text)

        def flush(self, finalizing=sys.is_finalizing, readable=select.select, sleep=time.sleep):
            if not finalizing():
                return
            os.write(wake_w, b"x")
            for _ in range(500):
                if not readable([wake_r], [], [], 0)[0]:  # the callback's thread has read it
                    os.write(2, b"released while finalising\\n")
                    break
                sleep(0.01)
            sleep(0.5)  # that thread asks for the interpreter lock meanwhile

    if release == "finalising":
        sys.stdout = ReleaseWhileFinalising()

    connecting = []

    async def main():
        await sdk.initialize_central_adapter()
        if kind == "eeg":
            sdk.set_eeg_data_callback(block)
            await sdk.connect_ble(DEVICE)
            await sdk.subscribe_eeg(DEVICE, 1)
        elif kind == "sleep":
            sdk.set_sleep_data_callback(block)
            await sdk.connect_ble(DEVICE)
            await sdk.NocturneDevice.set_subscribe_sleep_data(DEVICE, True)
        else:  # the connection-state callback blocks its queue's thread
            sdk.set_connection_state_callback(on_state)
            connecting.append(sdk.connect_ble(DEVICE))
        await asyncio.to_thread(inside.wait, 20)
        if kind != "connection":  # the stream goes on: the queue overflows
            await asyncio.to_thread(drops.seen.wait, 20)

    def exit_begins():  # registered after the module's hook: runs before it
        sys.setswitchinterval(60)  # up to the module's hook, no thread is made to hand the lock over
        os.write(2, b"exit begins\\n")

    asyncio.run(main())
    os.write(2, f"returned {time.monotonic()}\\n".encode())
    atexit.register(exit_begins)
""")


def host_environment():
    """Under the sanitizers (scripts/test.sh), no leak check: the interpreter frees the state of
    the thread still inside the callback when it finalises, and what only that thread's Python
    frames held shows as leaked."""
    options = os.environ.get("ASAN_OPTIONS")
    return {**os.environ, "ASAN_OPTIONS": f"{options}:detect_leaks=0" if options else "detect_leaks=0"}


@pytest.mark.parametrize("kind, release", [
    ("eeg", "never"),
    ("eeg", "finalising"),
    ("sleep", "never"),
    ("connection", "never"),
    ("connection", "finalising"),
])
def test_exit_goes_on_without_a_callback_that_does_not_return(fake_bluez, kind, release):  # noqa: F811
    path = fake_bluez.fake.add_headband(ADDRESS, known=True)
    fake_bluez.fake.headband(path).set_faults(eeg_interval=0.001, sleep_data_interval=0.001)
    done = subprocess.run([sys.executable, "-c", HOST, kind, release, ADDRESS], capture_output=True, text=True,
                          timeout=60, env=host_environment())
    ended = time.monotonic()
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stderr.splitlines()
    returned = next(float(line.split()[1]) for line in lines if line.startswith("returned "))
    assert ended - returned < EXIT_BOUND_S
    if kind != "connection":
        assert any(DROP_WARNING in line for line in lines[:lines.index("exit begins")])
    # One thread dispatches the headband's stream: at most the warning it was writing goes out
    # after the exit began.
    assert len([line for line in lines[lines.index("exit begins"):] if DROP_WARNING in line]) <= 1
    if release == "finalising":
        assert "released while finalising" in lines

"""Leaving the process while uploads start never crashes it.

OpenSSL frees its global state in an exit handler while upload threads may still be inside it
(loading the trust roots for a handshake). Each case exits 20 times as uploads start and wants
exit status 0 every time:
- the store probe, with many uploads against a store that takes connections but never answers
  the TLS handshake (the process exits while the others are in their handshakes);
- a host program on the installed module that returns from asyncio.run as the record fetch
  after a contact loss starts to upload, against the fake BlueZ and the loopback store; what it
  left must claim no upload that did not happen, so the next start sends a lost one again.
"""
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from fakes.fixtures import fake_bluez, private_bus  # noqa: F401
from support.nocturne_pb import load
from support.object_store import Probe, probe_environment

RUNS = 20
WAIT_S = 60  # far beyond any exit; only keeps a hung process from hanging the suite


@pytest.fixture
def silent_store():
    """A loopback listener that takes every connection and never says a word: each upload waits
    in its TLS handshake. `accepted` counts the connections."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=1024)
    accepted = threading.Semaphore(0)
    held = []

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:  # closed at teardown
                return
            held.append(connection)
            accepted.release()

    threading.Thread(target=serve, daemon=True).start()
    yield listener.getsockname()[1], accepted
    listener.close()
    for connection in held:
        connection.close()


@pytest.mark.parametrize("run", range(RUNS))
def test_probe_exits_cleanly_while_uploads_are_in_their_handshakes(silent_store, tmp_path, run):
    port, accepted = silent_store
    env = probe_environment(RESTIVA_LOG="error", RESTIVA_OSS_ENDPOINT=f"https://oss.localhost:{port}",
                            RESTIVA_OSS_BUCKET="bucket", RESTIVA_OSS_ACCESS_KEY_ID="AKID",
                            RESTIVA_OSS_ACCESS_KEY_SECRET="secret")
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    probe = Probe(cwd, env)
    probe.ok("init_db", "records.db")
    ids = range(1700000000, 1700000060)
    for record_id in ids:
        probe.write_record(record_id, sn="SN1", size=5000)
    for record_id in ids:
        probe.ok("schedule", record_id)
    assert accepted.acquire(timeout=WAIT_S)  # the first upload has reached the store
    probe.close()  # end of input: the probe returns from main and exits with status 0


pb = load()
HOST = textwrap.dedent("""
    import asyncio, pathlib, sys
    import restiva_sdk as sdk

    async def main():
        sdk.init_db("records.db")
        await sdk.initialize_central_adapter()
        await sdk.connect_ble(sys.argv[1])
        print("connected", flush=True)
        await asyncio.to_thread(sys.stdin.readline)  # the contact loss has been reported
        records = pathlib.Path("examples/records")
        while not (records.is_dir() and any(records.iterdir())):  # a record is saved: its upload starts
            await asyncio.sleep(0.002)

    asyncio.run(main())
""")
RECORDS = 24  # stored on each headband
AT_ONCE = 10  # hosts running side by side


def night(record_id: int):
    """A whole record that passes the analysis."""
    page = pb.SleepRecord(begin_timestamp=record_id, firmware="1.6.0", sn="TMX26E000001", actived_uid="owner-1")
    page.eeg_records.extend(pb.EegRecord(timestamp=t, value=50 | 2 << 8) for t in range(0, 1801, 30))
    return page


def test_host_returning_from_asyncio_run_as_the_fetch_uploads_exits_cleanly(fake_bluez, oss_store,  # noqa: F811
                                                                           tmp_path):
    env = {**probe_environment(oss_store), "DBUS_SYSTEM_BUS_ADDRESS": fake_bluez.address}

    def host(run: int):
        path = fake_bluez.fake.add_headband(f"AA:BB:CC:E7:00:{run:02X}", model="vela", known=True)
        peer = fake_bluez.fake.headband(path)
        for i in range(RECORDS):
            peer.store_record([night(1700000000 + i * 100000)])
        cwd = tmp_path / f"host{run}"
        cwd.mkdir()
        process = subprocess.Popen([sys.executable, "-c", HOST, path.removeprefix("/org/bluez/")], cwd=cwd, env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert process.stdout.readline() == "connected\n", process.stderr.read()
            peer.set_state(contact=False)  # reported unasked: the fetch starts 5 s later
            process.stdin.write("go\n")
            process.stdin.flush()
            _, errors = process.communicate(timeout=WAIT_S)
        finally:
            process.kill()
        return cwd, process.returncode, errors

    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(host, range(RUNS)))
    assert [(code, errors[-2000:]) for _, code, errors in outcomes if code] == []
    assert oss_store.problems == []
    for cwd, _, _ in outcomes:
        with sqlite3.connect(cwd / "records.db") as db:
            keys = {key for key, in db.execute("SELECT oss_url FROM oss_uploads")}
        assert keys <= set(oss_store.objects)

"""The automatic fetch of sleep records through the installed module: a connected headband
reports that its electrodes lost contact; 5 s later the module asks for its stored record ids,
then for each id, checks every page with the sleep analysis, keeps it as a file under
"examples/records", records it in the database, merges the pages of a paged record and uploads
each record file to a loopback object store.

The headband stores one whole night, one night of three pages whose samples interleave (merged,
it is large enough to go up as a ZIP archive), and one record from 2022 that the analysis
rejects. The fetch runs once for the module (`fetched`); the tests look at what it left behind.
The pages of the paged record are merged into its file while its first upload runs: the
record goes up once more when that upload ends, so one fetch leaves the last version of each
record file in the store. A second contact loss then fetches the same records again
(`fetched_again`): what did not change is neither rewritten nor sent again."""
import asyncio
import contextlib
import io
import re
import sqlite3
import time
import zipfile
from pathlib import Path
from types import SimpleNamespace

import pytest
import trustme

import restiva_sdk as sdk
from support.object_store import running_store
from support.record_fetch import (FETCH_TIMEOUT_S, PAGE_SAMPLES, decode, night, paged_night, pb, record_path, rows,
                                  uploaded, wait_until, working_for)
from support.sdk_host import connect

ADDRESS = "AA:BB:CC:E1:00:01"
WHOLE_ID = 1700000000        # 2023-11-14
PAGED_ID = 1700100000
REJECTED_ID = 1650000000     # 2022: fails the year check
ZIP_THRESHOLD = 20480


def expected_merge(pages, page_ids):
    merged = pb.SleepRecord(begin_timestamp=PAGED_ID, interval=pages[0].interval,
                            begin_event_timestamp=pages[0].begin_event_timestamp,
                            actived_user_id=pages[0].actived_user_id, firmware=pages[0].firmware,
                            actived_uid=pages[0].actived_uid, sn=pages[0].sn,
                            end_event_timestamp=pages[-1].end_event_timestamp, asleep_solution_id=7,
                            record_ids=page_ids)
    for name in ("eeg_records", "body_posture_results"):
        entries = [entry for page in pages for entry in getattr(page, name)]
        getattr(merged, name).extend(sorted(entries, key=lambda entry: entry.timestamp))
    return merged


@pytest.fixture(scope="module")
def object_store(tmp_path_factory):
    with running_store(trustme.CA(), tmp_path_factory.mktemp("ca")) as store:
        yield store


@pytest.fixture(scope="module")
def fetched(bluez, object_store, tmp_path_factory):
    work = tmp_path_factory.mktemp("record_fetch")
    db = work / "records.db"
    whole = night(WHOLE_ID, range(0, 1801, 30))
    pages = paged_night(PAGED_ID)
    with working_for(object_store, work):
        device_id, peer = asyncio.run(connect(sdk, bluez, ADDRESS, model="vela"))
        stored = {"whole": peer.store_record([whole]),
                  "rejected": peer.store_record([night(REJECTED_ID, [0, 30, 60])]),
                  "paged": peer.store_record(pages)}
        peer.set_state(contact=False)  # reported unasked, as an ir_data with lead_on false

        # The pages of the paged record arrive while its first upload is in flight: the record
        # goes up once more when that upload ends, with all its pages.
        wait_until(lambda: uploaded(db, WHOLE_ID) and uploaded(db, PAGED_ID)
                   and decode(record_path(PAGED_ID)).record_ids == stored["paged"], db, object_store, peer)
        files = {path: path.read_bytes() for path in Path("examples/records").iterdir()}
        yield SimpleNamespace(db=db, work=work, peer=peer, store=object_store, stored=stored, whole=whole,
                              pages=pages, files=files, requests=peer.requests("sleep_cfg"))

        async def disconnect():
            await sdk.disconnect_ble(device_id)

        asyncio.run(disconnect())
        # Every page asked for arrived before the link ended, but the last saves may still be
        # writing: they must not land in the directory and database of the next module.
        wait_for_quiet(db)


def wait_for_quiet(db: Path, quiet_s: float = 1.0, timeout: float = FETCH_TIMEOUT_S) -> None:
    """Returns once no other connection has written to `db` for `quiet_s` seconds."""
    with contextlib.closing(sqlite3.connect(db)) as connection:
        deadline = time.monotonic() + timeout
        version = connection.execute("PRAGMA data_version").fetchone()
        quiet_since = time.monotonic()
        while time.monotonic() < quiet_since + quiet_s:
            assert time.monotonic() < deadline, f"{db} was still written to after {timeout} s"
            time.sleep(0.05)
            if (now := connection.execute("PRAGMA data_version").fetchone()) != version:
                version, quiet_since = now, time.monotonic()


def test_the_headband_is_asked_for_its_ids_then_for_each_id_in_turn(fetched):
    ids = fetched.stored["whole"] + fetched.stored["rejected"] + fetched.stored["paged"]
    assert ids == [WHOLE_ID, REJECTED_ID, PAGED_ID, PAGED_ID + 1, PAGED_ID + 2]
    kinds = [r["kinds"] for r in fetched.requests]
    assert kinds == [["sleep_cfg.get_record_ids"]] + [["sleep_cfg.get_record_id"]] * len(ids)
    assert [r["message"]["sleep_cfg"].get("get_record_id") for r in fetched.requests[1:]] == ids
    # Framed for the default model code (2) whatever the headband's model (a Vela: 7).
    assert all(r["module"] == "MCU" and r["project_id"] == 2 for r in fetched.requests)
    msg_ids = [r["msg_id"] for r in fetched.requests]
    assert msg_ids == sorted(set(msg_ids))


def test_the_files_are_the_record_files_and_the_page_files(fetched):
    names = {path.name for path in fetched.files}
    page_files = {f"{PAGED_ID}_{page_id}.dat" for page_id in fetched.stored["paged"]}
    assert names == {f"{WHOLE_ID}.dat", f"{PAGED_ID}.dat"} | page_files  # a whole record has no page file
    assert decode(fetched.work / record_path(WHOLE_ID)) == fetched.whole
    for page_id, page in zip(fetched.stored["paged"], fetched.pages):
        assert decode(fetched.work / record_path(PAGED_ID, page_id)) == page
    assert not (fetched.work / record_path(REJECTED_ID)).exists()  # the analysis rejected it: nothing written


def test_the_record_file_of_a_paged_record_holds_the_merged_pages(fetched):
    merged = decode(fetched.work / record_path(PAGED_ID))
    assert merged == expected_merge(fetched.pages, fetched.stored["paged"])
    assert [e.timestamp for e in merged.eeg_records] == list(range(0, 3 * PAGE_SAMPLES * 30, 30))
    assert not merged.sleep_results and not merged.has_next_page


def test_the_database_holds_the_records_and_their_pages(fetched):
    records = rows(fetched.db, "SELECT id, owner, firmware, sn, beginTime, endTime FROM records ORDER BY id")
    paged_end = PAGED_ID + (3 * PAGE_SAMPLES - 1) * 30  # the last sample of the merged night
    assert records == [(WHOLE_ID, "owner-1", "1.6.0", "TMX26E000001", WHOLE_ID, WHOLE_ID + 1800),
                       (PAGED_ID, "owner-1", "1.6.0", "TMX26E000001", PAGED_ID, paged_end)]
    assert rows(fetched.db, "SELECT id, recordId FROM page_records ORDER BY id") == [
        (PAGED_ID + 1, PAGED_ID), (PAGED_ID + 2, PAGED_ID)]


@pytest.fixture(scope="module")
def fetched_again(fetched):
    """The same records fetched after a second contact loss; the first fetch has ended with the
    reply of its last page (a contact loss during a fetch starts none: put it off and on again
    until a fetch starts)."""
    first = len(fetched.requests)
    times = {path: path.stat().st_mtime_ns for path in Path("examples/records").iterdir()}
    sent = len(fetched.store.requests)
    deadline = time.monotonic() + 3 * FETCH_TIMEOUT_S
    while len(fetched.peer.requests("sleep_cfg")) == first:
        assert time.monotonic() < deadline, "no second fetch started"
        fetched.peer.set_state(contact=True)
        fetched.peer.set_state(contact=False)
        armed = time.monotonic()
        while len(fetched.peer.requests("sleep_cfg")) == first and time.monotonic() < armed + 7:
            time.sleep(0.05)
    wait_until(lambda: len(fetched.peer.requests("sleep_cfg")) == 2 * first
               and uploaded(fetched.db, WHOLE_ID) and uploaded(fetched.db, PAGED_ID), fetched.db, fetched.store,
               fetched.peer)
    wait_for_quiet(fetched.db)  # the last page has arrived and every save has ended
    return SimpleNamespace(times=times, sent=sent)


def test_a_second_fetch_rewrites_and_resends_nothing_unchanged(fetched, fetched_again):
    assert {path: path.stat().st_mtime_ns for path in Path("examples/records").iterdir()} == fetched_again.times
    whole_key = rows(fetched.db, f"SELECT oss_url FROM oss_uploads WHERE record_id = {WHOLE_ID}")[0][0]
    assert [r.key for r in fetched.store.requests].count(whole_key) == 1
    assert len(fetched.store.requests) == fetched_again.sent


def test_the_object_store_holds_the_last_version_of_each_record_file(fetched, fetched_again):
    assert fetched.store.problems == []
    uploads = rows(fetched.db, "SELECT record_id, file_path, file_size, file_mtime, checksum, oss_url "
                            "FROM oss_uploads ORDER BY record_id")
    assert [u[0] for u in uploads] == [WHOLE_ID, PAGED_ID]
    objects = fetched.store.objects
    for record_id, file_path, size, mtime, checksum, key in uploads:
        path = fetched.work / file_path
        assert file_path == str(record_path(record_id))
        content = fetched.files[record_path(record_id)]
        assert (size, mtime) == (len(content), int(path.stat().st_mtime))
        assert checksum.startswith(f"{size}:{mtime}:")
        assert re.fullmatch(rf"nocturne/records/partner/TMX26E000001/{record_id}_\d\d-\d\d_\d\d-\d\d_.+\.dat", key)
        body = objects[key]
        if size > ZIP_THRESHOLD:
            archive = zipfile.ZipFile(io.BytesIO(body))
            assert archive.namelist() == [f"{record_id}.dat"]
            assert archive.read(f"{record_id}.dat") == content
        else:
            assert body == content
    assert len(fetched.files[record_path(PAGED_ID)]) > ZIP_THRESHOLD >= len(fetched.files[record_path(WHOLE_ID)])
    assert set(objects) == {u[5] for u in uploads}
    assert not list(fetched.work.glob("examples/records/*.zip")) and not list(fetched.work.glob("**/*.tmp"))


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
(`fetched_again`): what did not change is neither rewritten nor sent again.

A last test fetches many paged records, page by page, into a slow store."""
import asyncio
import contextlib
import io
import os
import re
import sqlite3
import time
import zipfile
from pathlib import Path
from types import SimpleNamespace

import pytest
import trustme

import restiva_sdk as sdk
from support.nocturne_pb import load
from support.object_store import ACCESS_KEY_ID, BUCKET, SECRET, running_store
from support.sdk_host import connect

pb = load()

ADDRESS = "AA:BB:CC:E1:00:01"
WHOLE_ID = 1700000000        # 2023-11-14
PAGED_ID = 1700100000
REJECTED_ID = 1650000000     # 2022: fails the year check
FETCH_TIMEOUT_S = 15.0        # the fetch starts 5 s after the contact loss
ZIP_THRESHOLD = 20480
PAGE_SAMPLES = 900           # per page: about 8 KB, below the frame parser's 10240-byte buffer


def eeg(offset: int, drowsiness: int = 50, state: int = 2):
    return pb.EegRecord(timestamp=offset, value=drowsiness | state << 8)


def night(record_id: int, offsets, **fields):
    """A page that passes the analysis: light sleep sampled at `offsets` (seconds from its begin)."""
    page = pb.SleepRecord(begin_timestamp=record_id, firmware="1.6.0", sn="TMX26E000001", actived_uid="owner-1",
                          **fields)
    page.eeg_records.extend(eeg(t) for t in offsets)
    return page


def paged_night(record_id: int = PAGED_ID):
    """Three pages whose samples interleave (page k at k * 30 + 90 i s): the merge must sort them
    by timestamp. Each page fits one frame; the merged record file is above the archive threshold.
    Every page of a paged record carries has_next_page: a page requested under an id other than
    its begin_timestamp is taken only with it."""
    offsets = [range(k * 30, PAGE_SAMPLES * 90, 90) for k in range(3)]
    first = night(record_id, offsets[0], has_next_page=True, interval=30, begin_event_timestamp=record_id + 5,
                  actived_user_id=41, sleep_results=[pb.SleepResult(timestamp=0, value=1)])
    second = night(record_id, offsets[1], has_next_page=True, asleep_solution_id=7,
                   body_posture_results=[pb.PostureResult(timestamp=100, value=1)])
    third = night(record_id, offsets[2], has_next_page=True, end_event_timestamp=record_id + 250,
                  body_posture_results=[pb.PostureResult(timestamp=50, value=2)])
    return [first, second, third]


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


def record_path(record_id: int, page_id: int | None = None) -> Path:
    name = f"{record_id}.dat" if page_id is None else f"{record_id}_{page_id}.dat"
    return Path("examples") / "records" / name


def decode(path: Path):
    record = pb.SleepRecord()
    record.ParseFromString(path.read_bytes())
    return record


def rows(db: Path, query: str) -> list[tuple]:
    with sqlite3.connect(db) as connection:
        return connection.execute(query).fetchall()


@pytest.fixture(scope="module")
def object_store(tmp_path_factory):
    with running_store(trustme.CA(), tmp_path_factory.mktemp("ca")) as store:
        yield store


def uploaded(db: Path, record_id: int, any_version: bool = False) -> bool:
    """Whether the record file has an upload row: of its current content, or of any version."""
    path = record_path(record_id)
    checksums = [checksum for checksum, in rows(db, f"SELECT checksum FROM oss_uploads WHERE record_id = {record_id}")]
    if any_version or not checksums:
        return bool(checksums)
    stat = path.stat()
    return checksums[0].startswith(f"{stat.st_size}:{int(stat.st_mtime)}:")


def wait_until(condition, db, store, peer, timeout=FETCH_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, (
            f"the records did not reach the object store: files {sorted(os.listdir('examples/records'))}, "
            f"uploads {rows(db, 'SELECT record_id, file_size FROM oss_uploads')}, "
            f"objects {[(r.key, len(r.body)) for r in store.requests]}, problems {store.problems}, "
            f"requests {[r.get('message') for r in peer.requests('sleep_cfg')]}")
        time.sleep(0.05)


@contextlib.contextmanager
def working_for(store, work):
    """The module's settings pointed at `store`, the working directory at `work`, its database
    `work`/records.db initialised."""
    with pytest.MonkeyPatch.context() as patch:
        for name in [n for n in os.environ if n.lower().endswith("_proxy")]:
            patch.delenv(name)
        for name, value in (("ENDPOINT", store.endpoint), ("BUCKET", BUCKET), ("REGION", "test-region"),
                            ("ACCESS_KEY_ID", ACCESS_KEY_ID), ("ACCESS_KEY_SECRET", SECRET),
                            ("CA_FILE", str(store.ca_file))):
            patch.setenv(f"RESTIVA_OSS_{name}", value)
        patch.chdir(work)
        sdk.init_db(str(work / "records.db"))
        yield


@pytest.fixture(scope="module")
def fetched(bluez, object_store, tmp_path_factory):
    work = tmp_path_factory.mktemp("record_fetch")
    db = work / "records.db"
    whole = night(WHOLE_ID, range(0, 1801, 30))
    pages = paged_night()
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


def test_one_fetch_leaves_the_final_file_of_every_record_in_a_slow_store(bluez, tmp_path_factory):
    """Six records of three pages, 0.3 s apart, and two whole ones, fetched once while the store
    takes 0.5 to 2 s for each upload: every paged record's first upload is still running when its
    later pages are merged into its file. Once all is quiet, the store holds the final file of
    every record, and no record was sent twice unchanged."""
    work = tmp_path_factory.mktemp("slow_store")
    db = work / "records.db"
    ids = [1700200000 + 10000 * k for k in range(8)]
    with running_store(trustme.CA(), tmp_path_factory.mktemp("slow_ca")) as store, working_for(store, work):
        store.answer_delay = (0.5, 2.0)
        device_id, peer = asyncio.run(connect(sdk, bluez, "AA:BB:CC:E1:00:02", model="vela"))
        stored = {record_id: peer.store_record(paged_night(record_id) if k < 6 else
                                               [night(record_id, range(0, 1801, 30))])
                  for k, record_id in enumerate(ids)}
        peer.set_faults(reply_delay=0.3)
        peer.set_state(contact=False)

        def complete(record_id, page_ids):
            path = record_path(record_id)
            return path.exists() and (len(page_ids) == 1 or decode(path).record_ids == page_ids)

        def settled():
            return all(complete(record_id, page_ids) and uploaded(db, record_id)
                       for record_id, page_ids in stored.items())

        wait_until(settled, db, store, peer, timeout=90)
        sent = len(store.requests)
        time.sleep(3)  # longer than any answer: an upload still running would show by now
        assert len(store.requests) == sent and settled()

        uploads = dict(rows(db, "SELECT record_id, oss_url FROM oss_uploads"))
        assert sorted(uploads) == ids and store.problems == []
        for record_id, key in uploads.items():
            bodies = [unpacked(record_id, r.body) for r in store.requests if r.key == key]
            assert bodies[-1] == record_path(record_id).read_bytes()
            assert len(set(bodies)) == len(bodies), f"{record_id} sent twice unchanged"
        assert {r.key for r in store.requests} == set(uploads.values())

        async def disconnect():
            await sdk.disconnect_ble(device_id)

        asyncio.run(disconnect())


def unpacked(record_id: int, body: bytes) -> bytes:
    """The record file a request body carries: the body, or the one entry of its ZIP archive."""
    if not body.startswith(b"PK\x03\x04"):
        return body
    return zipfile.ZipFile(io.BytesIO(body)).read(f"{record_id}.dat")

"""Sleep records for the fetch tests of the installed module, and what those tests look at.

A headband's records are built with the PyPI ``protobuf`` classes (`night`, `paged_night`); the
module keeps them as files under "examples/records" of its working directory and as rows of its
database. `working_for` points the module at a loopback object store, a working directory and a
database for the length of a test or fixture.
"""
import contextlib
import io
import os
import sqlite3
import time
import zipfile
from pathlib import Path

import pytest

import restiva_sdk as sdk
from support.nocturne_pb import load
from support.object_store import ACCESS_KEY_ID, BUCKET, SECRET

pb = load()

FETCH_TIMEOUT_S = 15.0        # the fetch starts 5 s after the contact loss
PAGE_SAMPLES = 900           # per page: about 8 KB, below the frame parser's 10240-byte buffer


def eeg(offset: int, drowsiness: int = 50, state: int = 2):
    return pb.EegRecord(timestamp=offset, value=drowsiness | state << 8)


def night(record_id: int, offsets, **fields):
    """A page that passes the analysis: light sleep sampled at `offsets` (seconds from its begin)."""
    page = pb.SleepRecord(begin_timestamp=record_id, firmware="1.6.0", sn="TMX26E000001", actived_uid="owner-1",
                          **fields)
    page.eeg_records.extend(eeg(t) for t in offsets)
    return page


def paged_night(record_id: int):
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


def uploaded(db: Path, record_id: int, any_version: bool = False, work: Path = Path()) -> bool:
    """Whether the record file (in `work`, else in the working directory) has an upload row: of
    its current content, or of any version."""
    path = work / record_path(record_id)
    checksums = [checksum for checksum, in rows(db, f"SELECT checksum FROM oss_uploads WHERE record_id = {record_id}")]
    if any_version or not checksums:
        return bool(checksums)
    stat = path.stat()
    return checksums[0].startswith(f"{stat.st_size}:{int(stat.st_mtime)}:")


def wait_until(condition, db, store, peer, timeout=FETCH_TIMEOUT_S, work: Path = Path()):
    deadline = time.monotonic() + timeout
    while not condition():
        files = sorted(path.name for path in (work / "examples" / "records").glob("*"))
        assert time.monotonic() < deadline, (
            f"the records did not reach the object store: files {files}, "
            f"uploads {rows(db, 'SELECT record_id, file_size FROM oss_uploads')}, "
            f"objects {[(r.key, len(r.body)) for r in store.requests]}, problems {store.problems}, "
            f"requests {[r.get('message') for r in peer.requests('sleep_cfg')]}")
        time.sleep(0.05)


def unpacked(record_id: int, body: bytes) -> bytes:
    """The record file a request body carries: the body, or the one entry of its ZIP archive."""
    if not body.startswith(b"PK\x03\x04"):
        return body
    return zipfile.ZipFile(io.BytesIO(body)).read(f"{record_id}.dat")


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

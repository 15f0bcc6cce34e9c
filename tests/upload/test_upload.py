"""The record upload against a loopback HTTPS object store that checks every request."""
import importlib.metadata
import io
import os
import platform
import re
import socket
import sqlite3
import threading
import time
import zipfile
import zlib
from pathlib import Path

import pytest

from support.nocturne_pb import load
from support.object_store import ACCESS_KEY_ID, DROP, SECRET, Probe, encode_sleep_record, probe_environment

nocturne_pb = load()

RECORD_ID = 1700000000
BEGIN_EVENT = 1700000000  # 2023-11-14 22:13:20 UTC
TAG = "11-14_22-13"


def user_agent():
    kernel = Path("/proc/sys/kernel")
    ostype = (kernel / "ostype").read_text()[:-1]
    release = (kernel / "osrelease").read_text()[:-1]
    version = importlib.metadata.version("restiva_sdk")
    return f"RestivaSDK_{version} ({ostype} {release}; {platform.machine()}) {socket.gethostname()}"


def database(probe):
    return sqlite3.connect(probe.cwd / "records.db", isolation_level=None)


def add_record_row(probe, record_id=RECORD_ID):
    database(probe).execute("INSERT OR IGNORE INTO records (id) VALUES (?)", (record_id,))


def upload_rows(probe):
    return database(probe).execute(
        "SELECT record_id, file_path, file_size, file_mtime, checksum, oss_url FROM oss_uploads").fetchall()


def warnings(probe):
    """The warning lines the probe has logged so far."""
    return [line for line in probe.stderr().decode(errors="replace").splitlines() if line.startswith("[WARN ")]


def failed(message, record_id=RECORD_ID):
    """The warning line of one failed upload attempt."""
    return f"[WARN restiva_sdk::upload::oss] Failed to upload examples/records/{record_id}.dat: {message}"


def fingerprint(path):
    data = path.read_bytes()
    if len(data) > 12288:
        middle = len(data) // 2 - 2048
        data = data[:4096] + data[middle:middle + 4096] + data[-4096:]
    stat = os.stat(path)
    return f"{stat.st_size}:{int(stat.st_mtime)}:{zlib.crc32(data)}"


def sent_record(body):
    """The record bytes of a request body: the body itself, or the single entry of its archive."""
    if not body.startswith(b"PK\x03\x04"):
        return body
    with zipfile.ZipFile(io.BytesIO(body)) as z:
        (info,) = z.infolist()
        assert info.filename == f"{RECORD_ID}.dat"
        assert info.compress_type == zipfile.ZIP_DEFLATED
        assert info.date_time == (1980, 1, 1, 0, 0, 0)
        assert info.external_attr >> 16 == 0o100755
        return z.read(info)


@pytest.fixture
def record(uploader):
    """Writes the record file of RECORD_ID (with its `records` row) and returns its path."""
    add_record_row(uploader)

    def write(**fields):
        return uploader.write_record(RECORD_ID, begin_event=BEGIN_EVENT, **fields)

    return write


@pytest.mark.parametrize("size, content_type", [
    (20480, "application/octet-stream"),
    (20481, "application/zip"),
    (1_000_000, "application/zip"),
])
def test_body_is_zipped_above_20480_bytes(uploader, oss_store, record, size, content_type):
    path = record(size=size, sn="SN1")
    assert uploader("upload", RECORD_ID) == ("ok", "")

    (request,) = oss_store.requests
    assert oss_store.problems == []
    assert request.headers["Content-Type"] == content_type
    assert sent_record(request.body) == path.read_bytes()
    assert not path.with_suffix(".zip").exists()
    notice = f"Compressed examples/records/{RECORD_ID}.dat to examples/records/{RECORD_ID}.zip".encode()
    assert (notice in uploader.stderr()) == (content_type == "application/zip")
    key = f"nocturne/records/partner/SN1/{RECORD_ID}_{TAG}_{user_agent()}.dat"
    assert request.key == key
    assert upload_rows(uploader) == [(RECORD_ID, f"examples/records/{RECORD_ID}.dat", size,
                                      int(os.stat(path).st_mtime), fingerprint(path), key)]


@pytest.mark.parametrize("fields, owner", [
    ({"sn": "SN1", "uid": "U1", "user_id": 7}, "SN1"),
    ({"uid": "U1", "user_id": 7}, "uid_U1"),
    ({"user_id": 7}, "user_7"),
    ({"sn": "trailing//"}, "trailing"),
    # Device-supplied text must not steer the request: it lands in the key, byte for byte.
    ({"sn": "../../etc"}, "../../etc"),
    ({"sn": "a b?c#d;(e)%2F"}, "a b?c#d;(e)%2F"),
    ({"uid": "./x/.."}, "uid_./x/.."),
], ids=["sn-first", "uid-second", "user-id-third", "trailing-slashes", "dot-segments", "reserved-characters",
        "dots-in-uid"])
def test_object_key_names_the_owner(uploader, oss_store, record, fields, owner):
    record(**fields)
    assert uploader("upload", RECORD_ID) == ("ok", "")
    (request,) = oss_store.requests
    assert oss_store.problems == []
    key = f"nocturne/records/partner/{owner}/{RECORD_ID}_{TAG}_{user_agent()}.dat"
    assert request.key == key
    assert upload_rows(uploader)[0][5] == key


def test_anonymous_record_gets_a_random_number(uploader, oss_store, record):
    path = record()
    for _ in range(3):
        os.utime(path, (time.time() + len(oss_store.requests) + 1,) * 2)  # a new fingerprint each time
        assert uploader("upload", RECORD_ID) == ("ok", "")
    assert oss_store.problems == []
    pattern = re.compile(rf"nocturne/records/partner/anonymous/{RECORD_ID}_{TAG}_anonymous_(\d{{4}})\.dat")
    numbers = [int(pattern.fullmatch(r.key).group(1)) for r in oss_store.requests]
    assert all(1000 <= n <= 9998 for n in numbers)


@pytest.mark.parametrize("status, phrase", [(200, None), (201, None), (299, None),
                                            (300, "Multiple Choices"), (302, "Found"), (403, "Forbidden"),
                                            (404, "Not Found"), (500, "Internal Server Error"),
                                            (503, "Service Unavailable")])
def test_only_2xx_counts_as_sent(uploader, oss_store, record, status, phrase):
    path = record(size=30000, sn="SN1")
    oss_store.status = status
    outcome = uploader("upload", RECORD_ID)
    assert len(oss_store.requests) == 1 and oss_store.problems == []
    assert not path.with_suffix(".zip").exists()
    if phrase is None:
        assert outcome == ("ok", "")
        assert len(upload_rows(uploader)) == 1
        assert warnings(uploader) == []
    else:
        assert outcome == ("error", f"OSS upload failed: {status} {phrase} - <Error>denied</Error>")
        assert upload_rows(uploader) == []
        assert warnings(uploader) == [failed(outcome[1])]


def test_unchanged_file_is_sent_once_and_touched_file_again(uploader, oss_store, record):
    path = record(sn="SN1")
    assert uploader("upload", RECORD_ID) == ("ok", "")
    assert uploader("upload", RECORD_ID) == ("ok", "")
    assert len(oss_store.requests) == 1
    later = int(os.stat(path).st_mtime) + 10
    os.utime(path, (later, later))
    assert uploader("upload", RECORD_ID) == ("ok", "")
    assert len(oss_store.requests) == 2
    (row,) = upload_rows(uploader)
    assert row[3] == later and row[4] == fingerprint(path)


def test_server_that_stalls_past_the_time_limit_fails_the_upload(uploader, oss_store, record):
    record(sn="SN1")
    oss_store.stall_seconds = 15
    status, message = uploader("upload", RECORD_ID)
    assert status == "error" and message.startswith("Timeout was reached"), message
    assert upload_rows(uploader) == []
    assert warnings(uploader) == [failed(message)]


@pytest.mark.parametrize("change", [{"RESTIVA_OSS_CA_FILE": ""}, {"RESTIVA_OSS_BUCKET": "other"}],
                         ids=["unknown-ca", "wrong-host-name"])
def test_untrusted_certificate_is_refused(oss_store, make_probe, change):
    probe = make_probe(probe_environment(oss_store, **change))
    probe.ok("init_db", "records.db")
    add_record_row(probe)
    probe.write_record(RECORD_ID, sn="SN1")
    status, message = probe("upload", RECORD_ID)
    assert status == "error" and "certificate" in message, message
    assert oss_store.requests == [] and upload_rows(probe) == []


@pytest.mark.parametrize("proxy, sent", [
    ({"https_proxy": "http://127.0.0.1:9"}, False),
    ({"HTTPS_PROXY": "http://127.0.0.1:9"}, False),
    ({"ALL_PROXY": "http://127.0.0.1:9"}, False),
    ({"https_proxy": "http://127.0.0.1:9", "NO_PROXY": "oss.localhost"}, True),
    ({"http_proxy": "http://127.0.0.1:9"}, True),  # plain-HTTP proxies do not apply to HTTPS
], ids=["https_proxy", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy"])
def test_proxies_come_from_the_environment(oss_store, make_probe, proxy, sent):
    probe = make_probe(probe_environment(oss_store, **proxy))
    probe.ok("init_db", "records.db")
    add_record_row(probe)
    probe.write_record(RECORD_ID, sn="SN1")
    status, message = probe("upload", RECORD_ID)
    assert (status == "ok") == sent, message
    assert len(oss_store.requests) == int(sent)


@pytest.mark.parametrize("saved_meanwhile, sent", [(True, [100, 30000]), (False, [100])],
                         ids=["changed-file", "unchanged-file"])
def test_record_scheduled_during_its_upload_goes_up_again_when_it_ends(uploader, oss_store, record,
                                                                        saved_meanwhile, sent):
    record(sn="SN1", size=100)
    oss_store.hold = threading.Event()
    uploader.ok("schedule", RECORD_ID)
    assert oss_store.arrived.acquire(timeout=20)
    if saved_meanwhile:
        record(sn="SN1", size=30000)
    for _ in range(3):
        uploader.ok("schedule", RECORD_ID)
    # Never two uploads of one record at once: the next attempt waits for this one to end.
    assert not oss_store.arrived.acquire(timeout=1)
    oss_store.hold.set()
    # Once the upload has ended, the version saved meanwhile goes up without another save; an
    # unchanged file is not sent again.
    uploader.ok("wait_idle", RECORD_ID)
    assert [len(sent_record(r.body)) for r in oss_store.requests] == sent
    assert upload_rows(uploader)[0][4] == fingerprint(uploader.record_path(RECORD_ID))
    assert oss_store.problems == [] and oss_store.most_active == 1 and warnings(uploader) == []


def test_uploads_run_four_at_once_on_four_connections(uploader, oss_store):
    ids = range(RECORD_ID, RECORD_ID + 24)
    for record_id in ids:
        add_record_row(uploader, record_id)
        uploader.write_record(record_id, sn="SN1", begin_event=BEGIN_EVENT)
    oss_store.hold = threading.Event()
    for record_id in ids:
        uploader.ok("schedule", record_id)
    for _ in range(4):
        assert oss_store.arrived.acquire(timeout=20)
    # The others wait their turn: none reaches the store while four are held there.
    assert not oss_store.arrived.acquire(timeout=1)
    oss_store.hold.set()
    for record_id in ids:
        uploader.ok("wait_idle", record_id)
    assert sorted(row[0] for row in upload_rows(uploader)) == list(ids)
    assert len(oss_store.requests) == len(ids) and oss_store.most_active == 4
    assert len({r.connection for r in oss_store.requests}) <= 4  # the pooled connections are reused
    assert oss_store.problems == [] and warnings(uploader) == []


def night_page(offsets, has_next_page):
    """A page of RECORD_ID that passes the sleep analysis, encoded: light sleep sampled at `offsets`."""
    page = nocturne_pb.SleepRecord(begin_timestamp=RECORD_ID, firmware="1.6.0", sn="SN1", actived_uid="owner-1",
                                   begin_event_timestamp=BEGIN_EVENT, has_next_page=has_next_page)
    page.eeg_records.extend(nocturne_pb.EegRecord(timestamp=t, value=50 | 2 << 8) for t in offsets)
    return page.SerializeToString()


@pytest.mark.parametrize("pages", [
    {RECORD_ID: range(0, 1801, 30)},
    {RECORD_ID + k: range(k * 30, 5401, 90) for k in range(3)},
], ids=["whole", "paged"])
def test_record_saved_again_unchanged_is_not_sent_again(uploader, oss_store, pages):
    """The record road saves every fetched page again on every fetch: bytes equal to the file
    already there leave the file and its time alone, so the record's fingerprint stays and the
    upload finds nothing to send."""
    files = uploader.cwd / "examples" / "records"

    def save_all():
        for page_id, offsets in pages.items():
            (uploader.cwd / "page.dat").write_bytes(night_page(offsets, has_next_page=len(pages) > 1))
            assert uploader.ok("save", "page.dat", page_id) == str(RECORD_ID)
            uploader.ok("wait_idle", RECORD_ID)

    save_all()
    sent = len(oss_store.requests)
    assert sent == len(pages) and oss_store.problems == []
    times = {path.name: path.stat().st_mtime_ns for path in files.iterdir()}
    saved_at = max(times.values()) / 1e9
    while time.time() < int(saved_at) + 1:  # a rewrite would now carry another second
        time.sleep(0.05)
    save_all()
    assert {path.name: path.stat().st_mtime_ns for path in files.iterdir()} == times
    assert len(oss_store.requests) == sent
    assert upload_rows(uploader)[0][4] == fingerprint(uploader.record_path(RECORD_ID))


def record_of(request):
    """The record id an object key names."""
    return int(request.key.rpartition("/")[2].partition("_")[0])


def answers_by_record(table):
    """An `answer` for the store: each record's answers of `table` in turn, then 200."""
    left = {record_id: list(answers) for record_id, answers in table.items()}
    lock = threading.Lock()

    def answer(request):
        with lock:
            queue = left.get(record_of(request), [])
            return queue.pop(0) if queue else 200

    return answer


def wait_for(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


RETRIES = [  # the store's answers before a 200, and the pause each warning announces (None: no retry)
    ("server-errors-with-a-growing-pause", [503, 500], [2, 4]),
    ("request-timeout", [408], [2]),
    ("too-many-requests", [429], [2]),
    ("dropped-connection", [DROP], [2]),
    ("bad-request-never-repeated", [400], [None]),
    ("forbidden-never-repeated", [403], [None]),
    ("not-found-never-repeated", [404], [None]),
]


def test_attempt_that_may_succeed_later_is_retried_after_a_growing_pause(uploader, oss_store):
    """Every case at once, each its own record: one warning per failed attempt, naming the next
    try when one comes; a retry comes no sooner than it says and sends the file once more."""
    ids = {name: RECORD_ID + k for k, (name, _, _) in enumerate(RETRIES)}
    for record_id in ids.values():
        add_record_row(uploader, record_id)
        uploader.write_record(record_id, sn="SN1", begin_event=BEGIN_EVENT)
    oss_store.answer = answers_by_record({ids[name]: answers for name, answers, _ in RETRIES})
    for record_id in ids.values():
        uploader.ok("schedule", record_id)
    for record_id in ids.values():
        uploader.ok("wait_idle", record_id)

    stored = {row[0] for row in upload_rows(uploader)}
    for name, answers, pauses in RETRIES:
        record_id = ids[name]
        retried = pauses[-1] is not None
        sent = [r for r in oss_store.requests if record_of(r) == record_id]
        assert len(sent) == len(answers) + retried and (record_id in stored) == retried, name
        lines = [w for w in warnings(uploader) if f"/{record_id}.dat: " in w]
        assert len(lines) == len(answers), name
        for line, pause, before, after in zip(lines, pauses, sent, sent[1:] + [None]):
            assert line.endswith(f"; next try in {pause} s") == retried, (name, line)
            if retried:
                assert after.at - before.at >= pause - 0.1, name
    first = ids["server-errors-with-a-growing-pause"]
    assert failed("OSS upload failed: 503 Service Unavailable - <Error>denied</Error>; next try in 2 s", first) \
        in warnings(uploader)
    assert failed("OSS upload failed: 403 Forbidden - <Error>denied</Error>", ids["forbidden-never-repeated"]) \
        in warnings(uploader)
    assert oss_store.problems == [] and oss_store.most_active <= 4


def test_new_save_ends_the_pause_before_a_retry(uploader, oss_store, record):
    record(sn="SN1", size=100)
    oss_store.answer = answers_by_record({RECORD_ID: [503, 503, 503]})
    uploader.ok("schedule", RECORD_ID)
    for _ in range(3):
        assert oss_store.arrived.acquire(timeout=30)
    wait_for(lambda: len(warnings(uploader)) == 3)
    assert warnings(uploader)[-1].endswith("; next try in 8 s")
    path = record(sn="SN1", size=200)
    uploader.ok("schedule", RECORD_ID)
    # The newer version goes at once, not when the pause would have ended, and only once.
    assert oss_store.arrived.acquire(timeout=5)
    uploader.ok("wait_idle", RECORD_ID)
    assert [len(sent_record(r.body)) for r in oss_store.requests] == [100, 100, 100, 200]
    assert upload_rows(uploader)[0][4] == fingerprint(path)
    assert len(warnings(uploader)) == 3 and oss_store.most_active == 1 and oss_store.problems == []


def test_start_uploads_what_an_earlier_process_left_behind(uploader, oss_store):
    """The next process's init_db schedules every listed record file whose current version has
    no upload row; one sent unchanged is never sent again, a missing one is one warning, and an
    archive an earlier version left beside a record file is removed."""
    uploaded, changed, pending, missing = (RECORD_ID + k for k in range(4))
    for record_id in (uploaded, changed, pending, missing):
        add_record_row(uploader, record_id)
    for record_id in (uploaded, changed, pending):
        uploader.write_record(record_id, sn="SN1", size=30000, begin_event=BEGIN_EVENT)
    for record_id in (uploaded, changed):
        assert uploader("upload", record_id) == ("ok", "")
    later = int(os.stat(uploader.record_path(changed)).st_mtime) + 10
    os.utime(uploader.record_path(changed), (later, later))
    stale = uploader.record_path(pending).with_suffix(".zip")
    stale.write_bytes(b"")
    uploader.close()

    def start():
        probe = Probe(uploader.cwd, probe_environment(oss_store))
        probe.ok("init_db", "records.db")
        for record_id in (uploaded, changed, pending, missing):
            probe.ok("wait_idle", record_id)
        return probe

    probe = start()
    assert [record_of(r) for r in oss_store.requests[2:]] in ([changed, pending], [pending, changed])
    assert warnings(probe) == [failed("No such file or directory", missing)]
    assert not stale.exists()
    assert sorted(row[4] for row in upload_rows(probe)) == sorted(
        fingerprint(probe.record_path(record_id)) for record_id in (uploaded, changed, pending))
    probe.close()
    # Everything is in the store: the next start sends nothing.
    probe = start()
    assert len(oss_store.requests) == 4 and oss_store.problems == []
    assert warnings(probe) == [failed("No such file or directory", missing)]
    probe.close()


def restart(probe, oss_store, record_ids):
    """Ends `probe` and starts the next process in its working directory: its init_db, then the
    end of the uploads of `record_ids` that it took up."""
    probe.close()
    probe = Probe(probe.cwd, probe_environment(oss_store))
    probe.ok("init_db", "records.db")
    for record_id in record_ids:
        probe.ok("wait_idle", record_id)
    return probe


def record_rows(probe):
    return database(probe).execute(
        "SELECT id, owner, firmware, sn, beginTime, endTime FROM records ORDER BY id").fetchall()


def upload_warnings(probe):
    return [line for line in warnings(probe) if line.startswith("[WARN restiva_sdk::upload::oss] ")]


def test_start_takes_up_record_files_the_database_lacks(uploader, oss_store):
    """A record file whose save never wrote its row (the process killed right after the file's
    rename): the next init_db writes the row from the file as the save would have, the analysed
    night included (a record the analysis rejects gets zero times), and uploads the file. A file
    that is no record of its name is one warning and stays as it is; page and temporary files are
    no record files. The start after that sends nothing."""
    rejected, undecodable, other = (RECORD_ID + k for k in range(1, 4))
    files = uploader.cwd / "examples" / "records"
    files.mkdir(parents=True)
    night = night_page(range(0, 1801, 30), has_next_page=False)
    contents = {
        f"{RECORD_ID}.dat": night,
        f"{rejected}.dat": encode_sleep_record(rejected, sn="SN1"),  # no firmware: rejected
        f"{undecodable}.dat": b"\xff",
        f"{other}.dat": encode_sleep_record(RECORD_ID + 9, sn="SN1"),
        f"{RECORD_ID + 5}_{RECORD_ID + 6}.dat": encode_sleep_record(RECORD_ID + 5, sn="SN1"),
        f"{RECORD_ID + 7}.dat.tmp": encode_sleep_record(RECORD_ID + 7, sn="SN1"),
    }
    for name, content in contents.items():
        (files / name).write_bytes(content)

    probe = restart(uploader, oss_store, [RECORD_ID, rejected])
    assert record_rows(probe) == [(RECORD_ID, "owner-1", "1.6.0", "SN1", RECORD_ID, RECORD_ID + 1800),
                                  (rejected, "", "", "SN1", 0, 0)]
    assert sorted(record_of(r) for r in oss_store.requests) == [RECORD_ID, rejected]
    assert {record_of(r): r.body for r in oss_store.requests} == {RECORD_ID: night, rejected: contents[f"{rejected}.dat"]}
    assert {row[0] for row in upload_rows(probe)} == {RECORD_ID, rejected}
    lines = upload_warnings(probe)
    assert len(lines) == 2
    assert lines[0].startswith(failed("failed to decode Protobuf message", undecodable)), lines
    assert lines[1] == failed(f"the file holds record {RECORD_ID + 9}", other)
    assert {path.name: path.read_bytes() for path in files.iterdir()} == contents

    probe = restart(probe, oss_store, [])
    assert len(oss_store.requests) == 2 and oss_store.problems == []
    assert upload_warnings(probe) == lines
    probe.close()


def test_save_refused_by_a_locked_database_is_taken_up_at_the_next_start(uploader, oss_store):
    """Another process holds the database past the busy timeout while a fetched record is saved:
    its file is written, its row is not, and the one warning says what follows. The next start
    writes the row and uploads the file."""
    (uploader.cwd / "page.dat").write_bytes(night_page(range(0, 1801, 30), has_next_page=False))
    holder = database(uploader)
    holder.execute("BEGIN EXCLUSIVE")
    assert uploader("save", "page.dat", RECORD_ID) == ("ok", "")  # after the 5 s busy timeout
    holder.execute("COMMIT")
    assert warnings(uploader) == [f"[WARN restiva_sdk::proto::msg_parser] Failed to save record_id {RECORD_ID}-"
                                  f"{RECORD_ID}: database is locked (code 5); the record will be taken up at the "
                                  "next start"]
    assert record_rows(uploader) == [] and oss_store.requests == []

    probe = restart(uploader, oss_store, [RECORD_ID])
    assert record_rows(probe) == [(RECORD_ID, "owner-1", "1.6.0", "SN1", RECORD_ID, RECORD_ID + 1800)]
    (request,) = oss_store.requests
    assert request.body == probe.record_path(RECORD_ID).read_bytes()
    assert upload_rows(probe)[0][4] == fingerprint(probe.record_path(RECORD_ID))
    probe = restart(probe, oss_store, [])
    assert len(oss_store.requests) == 1 and oss_store.problems == [] and warnings(probe) == []
    probe.close()


def test_file_rewritten_during_the_upload_is_sent_again(uploader, oss_store, record):
    first = record(sn="SN1", size=100)
    sent_fingerprint = fingerprint(first)
    oss_store.hold = threading.Event()
    uploader.ok("schedule", RECORD_ID)
    assert oss_store.arrived.acquire(timeout=20)
    record(sn="SN1", size=200)  # rewritten after the body was read
    oss_store.hold.set()
    uploader.ok("wait_idle", RECORD_ID)
    assert upload_rows(uploader)[0][4] == sent_fingerprint
    assert uploader("upload", RECORD_ID) == ("ok", "")
    assert [len(sent_record(r.body)) for r in oss_store.requests] == [100, 200]


def test_archive_is_built_in_memory(uploader, oss_store, record):
    """Nothing is written beside the record file, so no failure, exit or kill leaves an archive
    there: a directory in the archive's place does not even stop the upload."""
    path = record(size=30000, sn="SN1")
    path.with_suffix(".zip").mkdir()
    assert uploader("upload", RECORD_ID) == ("ok", "")
    assert sent_record(oss_store.requests[0].body) == path.read_bytes()


def test_missing_settings_fail_before_any_traffic(oss_store, make_probe):
    probe = make_probe(probe_environment())
    probe.ok("init_db", "records.db")
    add_record_row(probe)
    probe.write_record(RECORD_ID, sn="SN1")
    # Records are kept locally only: a scheduled upload attempts nothing and logs nothing.
    probe.ok("schedule", RECORD_ID)
    probe.ok("wait_idle", RECORD_ID)
    assert warnings(probe) == []
    assert probe("upload", RECORD_ID) == ("error", "OSS uploader not initialized")
    assert oss_store.requests == []


def test_failures_before_the_upload(oss_store, make_probe):
    probe = make_probe(probe_environment(oss_store))
    probe.write_record(RECORD_ID, sn="SN1")
    assert probe("upload", RECORD_ID) == ("error", "Database not initialized. Call init_db() first.")
    probe.record_path(RECORD_ID).unlink()  # else init_db would take it up
    probe.ok("init_db", "records.db")
    assert probe("upload", 42) == ("error", "No such file or directory")
    (probe.cwd / "examples" / "records" / "43.dat").write_bytes(b"\xff")
    status, message = probe("upload", 43)
    assert status == "error" and message.startswith("failed to decode Protobuf message"), message
    # No `records` row yet: the object is stored, the bookkeeping is refused, the next save retries.
    probe.write_record(RECORD_ID, sn="SN1")
    assert probe("upload", RECORD_ID) == ("error", "FOREIGN KEY constraint failed (code 19)")
    assert len(oss_store.requests) == 1 and upload_rows(probe) == []


def test_secret_never_leaves_the_signature(uploader, oss_store, record):
    record(sn="SN1", size=30000)
    assert uploader("upload", RECORD_ID) == ("ok", "")
    oss_store.status = 403
    oss_store.quote_authorization = True  # as a signature mismatch report does
    os.utime(uploader.record_path(RECORD_ID), (time.time() + 5,) * 2)
    assert uploader("upload", RECORD_ID) == (
        "error", f"OSS upload failed: 403 Forbidden - <Error><Authorization>OSS {ACCESS_KEY_ID}:***</Authorization></Error>")
    uploader.ok("init_db", "records.db")

    secret = SECRET.encode()
    assert b"Initializing database at" in uploader.stderr()  # trace logging was on
    assert len(warnings(uploader)) == 1
    assert secret not in uploader.stderr()
    for request in oss_store.requests:  # nor the signatures made with it
        assert request.headers["Authorization"].split(":")[1].encode() not in uploader.stderr()
    for path in uploader.cwd.rglob("*"):
        if path.is_file():
            assert secret not in path.read_bytes(), path
    for request in oss_store.requests:
        assert secret not in request.body and SECRET not in request.path
        assert all(SECRET not in v for v in request.headers.values())


@pytest.mark.parametrize("body, quoted", [
    (lambda signature: b"x" * 1_000_000, "x" * 300 + "... (1000000 bytes in all)"),
    (lambda signature: b"<Error>\r\n\t<Code>Denied</Code>\x00\x1b[2J\\\x7f\n</Error>\n",
     r"<Error>\r\n\t<Code>Denied</Code>\x00\x1b[2J\\\x7f\n</Error>\n"),
    # Beyond ASCII some programs see line breaks (U+0085, U+2028) or nothing valid: all escaped.
    (lambda signature: "verweigert \u2013 \u00fc\u2028\u0085.".encode() + b"\xff",
     r"verweigert \xe2\x80\x93 \xc3\xbc\xe2\x80\xa8\xc2\x85.\xff"),
    # The signature across the cut: masked before the cut, so none of it shows.
    (lambda signature: b"a" * 290 + signature.encode() + b"b" * 1000,
     "a" * 290 + "***" + "b" * 7 + "... (1318 bytes in all)"),
    (lambda signature: b"a" * 299 + signature.encode() + b"\n" * 50,
     "a" * 299 + "*" + "... (377 bytes in all)"),
    # The limit counts the bytes shown, escapes included.
    (lambda signature: b"\n" * 149 + b"<<" + signature.encode(), r"\n" * 149 + "<<" + "... (179 bytes in all)"),
], ids=["huge", "control-characters", "beyond-ascii", "signature-across-the-cut",
        "signature-at-the-cut", "signature-after-escapes"])
def test_warning_quotes_a_short_line_of_the_error_body(uploader, oss_store, record, body, quoted):
    record(sn="SN1")
    oss_store.status = 403
    oss_store.error_body = body
    status, _ = uploader("upload", RECORD_ID)
    assert status == "error"
    assert warnings(uploader) == [failed(f"OSS upload failed: 403 Forbidden - {quoted}")]
    signature = oss_store.requests[0].headers["Authorization"].rpartition(":")[2]
    log = uploader.stderr().decode(errors="replace")
    assert not any(signature[i:i + 6] in log for i in range(len(signature) - 5))


@pytest.mark.parametrize("tz, seconds, tag", [
    ("UTC", 0, "01-01_00-00"),
    ("JST-9", 0, "01-01_09-00"),
    ("UTC", BEGIN_EVENT, TAG),
    ("UTC", 2**64 - 1, "01-01_00-00"),           # negative as a signed value: the epoch
    ("UTC", 8210266876799, "12-31_23-59"),       # last second of the year 262142
    ("UTC", 8210266876800, "00-00_00-00"),
    ("UTC", 185542587187200, "00-00_00-00"),
])
def test_time_tag_follows_the_local_zone(make_probe, tz, seconds, tag):
    probe = make_probe(probe_environment(TZ=tz))
    assert probe.ok("time_tag", seconds) == tag

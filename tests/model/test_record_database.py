"""The record database as another program sees it: schema, pragmas, triggers, CHECKs, errors."""
import sqlite3
import threading
import time

import pytest

from support.object_store import probe_environment


@pytest.fixture
def database(make_probe):
    probe = make_probe(probe_environment())
    probe.ok("init_db", "data/records.db")
    return probe, probe.cwd / "data" / "records.db"


def connect(path):
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA foreign_keys = ON")
    return db


COLUMNS = {
    "records": [
        # name, type, not null, default, primary key
        ("id", "INTEGER", 0, None, 1),
        ("owner", "TEXT", 1, "''", 0),
        ("firmware", "TEXT", 1, "''", 0),
        ("sn", "TEXT", 1, "''", 0),
        ("beginTime", "INTEGER", 1, "0", 0),
        ("endTime", "INTEGER", 1, "0", 0),
        ("createdAt", "INTEGER", 1, "strftime('%s', 'now')", 0),
        ("updatedAt", "INTEGER", 1, "strftime('%s', 'now')", 0),
        ("uploadAt", "INTEGER", 1, "0", 0),
    ],
    "page_records": [
        ("id", "INTEGER", 0, None, 1),
        ("recordId", "INTEGER", 1, None, 0),
        ("createdAt", "INTEGER", 1, "strftime('%s', 'now')", 0),
    ],
    "oss_uploads": [
        ("id", "INTEGER", 0, None, 1),
        ("record_id", "INTEGER", 1, None, 0),
        ("file_path", "TEXT", 1, None, 0),
        ("file_size", "INTEGER", 1, None, 0),
        ("file_mtime", "INTEGER", 1, None, 0),
        ("checksum", "TEXT", 1, None, 0),
        ("oss_url", "TEXT", 1, None, 0),
        ("uploaded_at", "INTEGER", 1, "strftime('%s', 'now')", 0),
    ],
}

INDEXES = {
    "records": {"idx_records_beginTime": ["beginTime"], "idx_records_endTime": ["endTime"],
                "idx_records_updatedAt": ["updatedAt"]},
    "page_records": {"idx_page_records_recordId": ["recordId"]},
    "oss_uploads": {"idx_oss_uploads_record_id": ["record_id"], "idx_oss_uploads_checksum": ["checksum"],
                    "idx_oss_uploads_uploaded_at": ["uploaded_at"],
                    "sqlite_autoindex_oss_uploads_1": ["record_id", "file_path"]},
}


@pytest.mark.parametrize("table", sorted(COLUMNS))
def test_schema_of_each_table(database, table):
    _, path = database
    db = connect(path)
    columns = [tuple(row[1:]) for row in db.execute(f"PRAGMA table_info({table})")]
    assert columns == COLUMNS[table]
    indexes = {name: [c[2] for c in db.execute(f"PRAGMA index_info({name})")]
               for _, name, *_ in db.execute(f"PRAGMA index_list({table})")}
    assert indexes == INDEXES[table]


def test_foreign_keys_and_triggers_are_declared(database):
    _, path = database
    db = connect(path)
    assert [(r[2], r[3], r[4], r[6]) for r in db.execute("PRAGMA foreign_key_list(oss_uploads)")] == [
        ("records", "record_id", "id", "CASCADE")]
    assert db.execute("PRAGMA foreign_key_list(page_records)").fetchall() == []
    triggers = dict(db.execute("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'"))
    assert triggers == {"update_records_timestamp": "records", "reset_uploadAt_on_change": "records"}
    assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)


def test_update_stamps_updated_at_and_tracked_changes_reset_upload_at(database):
    _, path = database
    db = connect(path)
    db.execute("INSERT INTO records (id, owner, beginTime, endTime) VALUES (1, 'a', 10, 20)")
    db.execute("UPDATE records SET updatedAt = 1, uploadAt = 99")
    row = lambda: db.execute("SELECT updatedAt, uploadAt FROM records").fetchone()
    updated_at, upload_at = row()
    assert updated_at > 1 and upload_at == 99  # stamped; uploadAt is no tracked column

    db.execute("UPDATE records SET updatedAt = 1")
    db.execute("UPDATE records SET owner = 'a'")  # same value: nothing tracked changed
    assert row()[0] > 1 and row()[1] == 99

    for change in ("owner = 'b'", "firmware = 'f'", "sn = 's'", "beginTime = 11", "endTime = 21"):
        db.execute("UPDATE records SET uploadAt = 99")
        db.execute(f"UPDATE records SET {change}")
        assert row()[1] == 0, change


@pytest.mark.parametrize("statement, message", [
    ("INSERT INTO records (id, beginTime, endTime) VALUES (1, -1, 0)", "CHECK constraint failed: beginTime >= 0"),
    ("INSERT INTO records (id, beginTime, endTime) VALUES (1, 10, 9)", "CHECK constraint failed: endTime >= beginTime"),
    ("INSERT INTO records (id, createdAt) VALUES (1, 0)", "CHECK constraint failed: createdAt > 0"),
    ("INSERT INTO oss_uploads (record_id, file_path, file_size, file_mtime, checksum, oss_url) "
     "VALUES (7, 'p', -1, 1, 'c', 'u')", "CHECK constraint failed: file_size >= 0"),
    ("INSERT INTO oss_uploads (record_id, file_path, file_size, file_mtime, checksum, oss_url) "
     "VALUES (7, 'p', 1, 0, 'c', 'u')", "CHECK constraint failed: file_mtime > 0"),
    ("INSERT INTO oss_uploads (record_id, file_path, file_size, file_mtime, checksum, oss_url, uploaded_at) "
     "VALUES (7, 'p', 1, 1, 'c', 'u', 0)", "CHECK constraint failed: uploaded_at > 0"),
    ("INSERT INTO oss_uploads (record_id, file_path, file_size, file_mtime, checksum, oss_url) "
     "VALUES (7, 'p', 1, 1, '', 'u')", "CHECK constraint failed: length(checksum) > 0"),
    ("INSERT INTO oss_uploads (record_id, file_path, file_size, file_mtime, checksum, oss_url) "
     "VALUES (7, 'p', 1, 1, 'c', '')", "CHECK constraint failed: length(oss_url) > 0"),
    ("INSERT INTO oss_uploads (record_id, file_path, file_size, file_mtime, checksum, oss_url) "
     "VALUES (8, 'p', 1, 1, 'c', 'u')", "FOREIGN KEY constraint failed"),
    ("INSERT INTO oss_uploads (record_id, file_path, file_size, file_mtime, checksum, oss_url) "
     "VALUES (7, 'same', 1, 1, 'c', 'u')", "UNIQUE constraint failed: oss_uploads.record_id, oss_uploads.file_path"),
])
def test_constraints(database, statement, message):
    _, path = database
    db = connect(path)
    db.execute("INSERT INTO records (id) VALUES (7)")
    db.execute("INSERT INTO oss_uploads (record_id, file_path, file_size, file_mtime, checksum, oss_url) "
               "VALUES (7, 'same', 1, 1, 'c', 'u')")
    with pytest.raises(sqlite3.IntegrityError) as failure:
        db.execute(statement)
    assert str(failure.value) == message


def test_second_init_db_keeps_schema_and_data(database):
    probe, path = database
    db = connect(path)
    db.execute("INSERT INTO records (id, owner) VALUES (1, 'kept')")
    schema = db.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall()
    db.close()
    probe.ok("init_db", "data/records.db")
    db = connect(path)
    assert db.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall() == schema
    assert db.execute("SELECT owner FROM records").fetchall() == [("kept",)]


def test_init_db_waits_for_another_writer(database):
    probe, path = database
    writer = connect(path)
    writer.execute("BEGIN IMMEDIATE")
    writer.execute("INSERT INTO page_records (id, recordId) VALUES (1, 1)")
    threading.Timer(0.5, writer.execute, args=("COMMIT",)).start()
    assert probe("init_db", "data/records.db") == ("ok", "")


def test_bare_name_lands_in_the_working_directory_and_nested_parents_are_created(make_probe):
    probe = make_probe(probe_environment())
    probe.ok("init_db", "plain.db")
    probe.ok("init_db", "a/b/c/nested.db")
    assert (probe.cwd / "plain.db").is_file()
    assert (probe.cwd / "a" / "b" / "c" / "nested.db").is_file()


def test_error_texts(make_probe):
    probe = make_probe(probe_environment())
    assert probe("open_db") == ("error", "Database not initialized. Call init_db() first.")
    assert probe("init_db", "") == ("error", 'Invalid database path "": the database must be a file')
    assert probe("init_db", ":memory:") == ("error", 'Invalid database path ":memory:": the database must be a file')
    assert probe("open_db") == ("error", "Database not initialized. Call init_db() first.")
    (probe.cwd / "file").write_text("x")
    assert probe("init_db", "file/records.db") == ("error", "Not a directory")
    (probe.cwd / "dir").mkdir()
    assert probe("init_db", "dir") == ("error", "unable to open database file (code 14)")
    assert not list(probe.cwd.glob("**/*.db"))

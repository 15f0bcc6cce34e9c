"""A host that changes its working directory after init_db, through the installed module: the
fetch that follows, and the retries of the uploads that the store refuses at first, still use
the records folder and the database of the init_db call, and nothing appears in the host's new
directory. It has a module of its own, like the other fetch modules, so that no other fetch's
headband or working directory is in its way."""
import asyncio
import os

import trustme

import restiva_sdk as sdk
from support.object_store import running_store
from support.record_fetch import decode, night, paged_night, record_path, rows, unpacked, uploaded, wait_until, \
    working_for
from support.sdk_host import connect


def test_a_host_that_changes_directory_after_init_db_gets_every_record_into_the_store(bluez, tmp_path_factory):
    work = tmp_path_factory.mktemp("chdir_home")
    elsewhere = tmp_path_factory.mktemp("chdir_elsewhere")
    db = work / "records.db"
    ids = [1700400000 + 10000 * k for k in range(3)]
    with running_store(trustme.CA(), tmp_path_factory.mktemp("chdir_ca")) as store, working_for(store, work):
        sdk.init_db("records.db")  # relative: the path is fixed from this call's working directory
        refused = set()

        def refuse_each_record_once(request):
            """The first attempt of each record fails for now: its retry comes after the change."""
            record_id = int(request.key.rpartition("/")[2].partition("_")[0])
            if record_id in refused:
                return 200
            refused.add(record_id)
            return 503

        store.answer = refuse_each_record_once
        os.chdir(elsewhere)
        device_id, peer = asyncio.run(connect(sdk, bluez, "AA:BB:CC:E1:00:04", model="vela"))
        stored = {record_id: peer.store_record(paged_night(record_id) if k == 0 else
                                               [night(record_id, range(0, 1801, 30))])
                  for k, record_id in enumerate(ids)}
        peer.set_state(contact=False)

        def settled():
            return all((work / record_path(record_id)).exists() and uploaded(db, record_id, work=work) and
                       (len(page_ids) == 1 or decode(work / record_path(record_id)).record_ids == page_ids)
                       for record_id, page_ids in stored.items())

        wait_until(settled, db, store, peer, timeout=60, work=work)
        uploads = dict(rows(db, "SELECT record_id, oss_url FROM oss_uploads"))
        assert sorted(uploads) == ids and refused == set(ids) and store.problems == []
        for record_id, key in uploads.items():
            bodies = [unpacked(record_id, r.body) for r in store.requests if r.key == key]
            assert bodies[-1] == (work / record_path(record_id)).read_bytes()
        assert os.listdir(elsewhere) == []

        async def disconnect():
            await sdk.disconnect_ble(device_id)

        asyncio.run(disconnect())

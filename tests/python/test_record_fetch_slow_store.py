"""One fetch of many paged records, page by page, into a slow object store, through the
installed module. It has a module of its own: the headband and the working directory of the
other fetch tests are gone before it points the module at its own."""
import asyncio
import time

import trustme

import restiva_sdk as sdk
from support.object_store import running_store
from support.record_fetch import (decode, night, paged_night, record_path, rows, unpacked, uploaded, wait_until,
                                  working_for)
from support.sdk_host import connect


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

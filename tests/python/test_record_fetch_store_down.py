"""One fetch while the object store refuses every upload with 503, through the installed
module: once the store is back, the retries bring every record's final file to it, with no
other fetch. It has a module of its own, like the slow-store fetch, so that no other fetch's
headband or working directory is in its way."""
import asyncio

import trustme

import restiva_sdk as sdk
from support.object_store import running_store
from support.record_fetch import decode, night, paged_night, record_path, rows, unpacked, uploaded, wait_until, \
    working_for
from support.sdk_host import connect


def test_records_fetched_while_the_store_is_down_reach_it_once_it_is_back(bluez, tmp_path_factory):
    work = tmp_path_factory.mktemp("store_down")
    db = work / "records.db"
    ids = [1700300000 + 10000 * k for k in range(3)]
    with running_store(trustme.CA(), tmp_path_factory.mktemp("store_down_ca")) as store, working_for(store, work):
        store.status = 503
        device_id, peer = asyncio.run(connect(sdk, bluez, "AA:BB:CC:E1:00:03", model="vela"))
        stored = {record_id: peer.store_record(paged_night(record_id) if k == 0 else
                                               [night(record_id, range(0, 1801, 30))])
                  for k, record_id in enumerate(ids)}
        peer.set_state(contact=False)

        def refused_final_files():
            """Every record file complete, and each record refused at least once."""
            refused = {int(r.key.rpartition("/")[2].partition("_")[0]) for r in store.requests}
            return all(record_path(record_id).exists() and record_id in refused and
                       (len(page_ids) == 1 or decode(record_path(record_id)).record_ids == page_ids)
                       for record_id, page_ids in stored.items())

        wait_until(refused_final_files, db, store, peer)
        assert rows(db, "SELECT record_id FROM oss_uploads") == []
        store.status = 200  # back: the retries come within their pauses (a few seconds by now)

        wait_until(lambda: all(uploaded(db, record_id) for record_id in ids), db, store, peer, timeout=60)
        uploads = dict(rows(db, "SELECT record_id, oss_url FROM oss_uploads"))
        assert sorted(uploads) == ids and store.problems == []
        for record_id, key in uploads.items():
            bodies = [unpacked(record_id, r.body) for r in store.requests if r.key == key]
            assert bodies[-1] == record_path(record_id).read_bytes()
        assert len(peer.requests("sleep_cfg")) == 1 + sum(map(len, stored.values()))  # one fetch: the list, each id

        async def disconnect():
            await sdk.disconnect_ble(device_id)

        asyncio.run(disconnect())

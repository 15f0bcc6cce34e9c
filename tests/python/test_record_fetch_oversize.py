"""A record page whose frame is larger than the frame parser's 10240-byte buffer, through the
installed module: it cannot be received, so its request runs out and the page is neither saved
nor uploaded, while the fetch goes on with the next id. What the log shows is what the README
tells a host. It has a module of its own, so that no other fetch's headband is in its way."""
import asyncio
import logging

import trustme

import restiva_sdk as sdk
from support.object_store import running_store
from support.record_fetch import night, record_path, uploaded, wait_until, working_for
from support.sdk_host import LogRecords, connect

BUFFER_MAX_SIZE = 10240


def test_a_page_above_the_frame_buffer_is_dropped_with_its_request_and_the_fetch_goes_on(bluez, tmp_path_factory):
    work = tmp_path_factory.mktemp("oversize")
    db = work / "records.db"
    large, small = 1700500000, 1700510000
    with running_store(trustme.CA(), tmp_path_factory.mktemp("oversize_ca")) as store, working_for(store, work), \
            LogRecords("restiva_sdk") as log:
        device_id, peer = asyncio.run(connect(sdk, bluez, "AA:BB:CC:E1:00:05", model="vela"))
        too_large = night(large, range(0, 1200 * 30, 30))
        assert too_large.ByteSize() > BUFFER_MAX_SIZE
        peer.store_record([too_large])
        peer.store_record([night(small, range(0, 1801, 30))])
        peer.set_state(contact=False)

        wait_until(lambda: uploaded(db, small), db, store, peer)
        assert not record_path(large).exists()
        assert [r.key for r in store.requests if str(large) in r.key] == []
        # The frame's header announces more than the buffer holds: the header is taken for a
        # damaged one, the rest of the frame's notifications are dropped one by one, and the
        # page's request runs out.
        errors = [m.partition(", buffer: ")[0] for m in log.messages_at(logging.ERROR)]
        assert errors[0] == "Failed to calculate expected length"
        assert len(errors) == 2 and errors[1].startswith("send_mcu_and_wait msg_id=")
        assert errors[1].endswith(", timeout or error")
        warnings = {m.partition(", buffer: ")[0] for m in log.messages_at(logging.WARNING)} - set(errors)
        assert {w.partition(": ")[0] for w in warnings} <= {"Proto header is mismatch, drop the message",
                                                             "header_prefix"}

        async def disconnect():
            await sdk.disconnect_ble(device_id)

        asyncio.run(disconnect())

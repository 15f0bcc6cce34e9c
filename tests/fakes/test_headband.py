"""The simulated headband answers protoc-encoded framed requests like a headband."""
import asyncio
import socket

import pytest

from fakes.frames import APP, BT, MCU, build_frame
from fakes.headband_link import HeadbandLink, pb

DEV1 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def exchange(fake_bluez, steps, model="nocturne", **headband):
    """Adds a headband, connects, and runs `steps(link)`; returns its result."""
    fake_bluez.fake.add_headband("AA:BB:CC:DD:EE:01", model=model, known=True, **headband)

    async def scenario():
        link = await HeadbandLink.open(fake_bluez.address, DEV1, model)
        return await steps(link)

    return run(scenario())


def main_app(frame):
    assert (frame.source, frame.destination) == (MCU, APP)
    return pb.MainApp.FromString(frame.payload)


async def ask(link, request, destination=MCU, timeout=3.0):
    await link.send(request, destination)
    return await link.frames(1, timeout)


@pytest.mark.parametrize("request_msg, check", [
    (pb.AppMain(msg_id=7, board_cfg=pb.BoardConfig(get_info=True)),
     lambda r: (r.board_cfg_resp.sn, r.board_cfg_resp.fw_version, r.board_cfg_resp.actived_uid) == ("TMX48E0001", "1.6.0", "ann")),
    (pb.AppMain(msg_id=8, ir_cfg=pb.IrConfig(get_contact_state=True)),
     lambda r: r.HasField("ir_data") and r.ir_data.lead_on is False),
    (pb.AppMain(msg_id=9, led_cfg=pb.LedConfig(get_config=True)),
     lambda r: r.HasField("led_cfg_resp") and r.led_cfg_resp.led_on is False),
    (pb.AppMain(msg_id=10, sleep_cfg=pb.SleepConfig(get_solution=True)),
     lambda r: r.sleep_cfg_resp.HasField("ces_solution") and r.sleep_cfg_resp.HasField("music_solution")),
    (pb.AppMain(msg_id=11, afe_cfg=pb.AfeConfig(channel_subscriptions=b"\x00")),
     lambda r: r.HasField("afe_cfg_resp") and r.afe_cfg_resp.channel_subscriptions == 0),
], ids=["board-info", "contact", "led", "solutions", "eeg-stop"])
def test_main_controller_answers_with_the_request_msg_id(fake_bluez, request_msg, check):
    frames = exchange(fake_bluez, lambda link: ask(link, request_msg), model="vela",
                      sn="TMX48E0001", owner="ann", contact=False)
    assert len(frames) == 1 and frames[0].project_id == 7  # replies carry the headband's model code
    reply = main_app(frames[0])
    assert reply.msg_id == request_msg.msg_id and check(reply)


def test_settings_are_kept_and_read_back(fake_bluez):
    ces = pb.CesSolution(ces_time=1800, period=60)

    async def steps(link):
        await ask(link, pb.AppMain(msg_id=1, led_cfg=pb.LedConfig(enable_led=True)))
        await ask(link, pb.AppMain(msg_id=2, sleep_cfg=pb.SleepConfig(ces_solution=ces, solution_id=3)))
        await ask(link, pb.AppMain(msg_id=3, board_cfg=pb.BoardConfig(actived_uid="owner-1", actived_user_id=12345678)))
        led = main_app((await ask(link, pb.AppMain(msg_id=4, led_cfg=pb.LedConfig(get_config=True))))[0])
        solutions = main_app((await ask(link, pb.AppMain(msg_id=5, sleep_cfg=pb.SleepConfig(get_solution=True))))[0])
        bt = await ask(link, pb.AppBt(msg_id=6, board_cfg=pb.BoardConfig(get_info=True)), destination=BT)
        return led, solutions, bt

    led, solutions, bt = exchange(fake_bluez, steps)
    assert led.led_cfg_resp.led_on is True
    assert solutions.sleep_cfg_resp.ces_solution == ces
    assert (bt[0].source, bt[0].destination) == (BT, APP)
    bt_reply = pb.BtApp.FromString(bt[0].payload)
    assert (bt_reply.msg_id, bt_reply.board_cfg_resp.fw_version, bt_reply.board_cfg_resp.actived_uid) == (6, "2.1.0", "owner-1")
    owner_request = fake_bluez.fake.headband(DEV1).requests("board_cfg.owner")
    assert [r["message"]["board_cfg"]["actived_user_id"] for r in owner_request] == [12345678]


def test_stored_records_are_listed_and_sent_page_by_page(fake_bluez):
    whole = pb.SleepRecord(begin_timestamp=1_700_000_000, sn="SN0001")
    first = pb.SleepRecord(begin_timestamp=1_700_100_000, has_next_page=True)
    second = pb.SleepRecord(begin_timestamp=1_700_100_000, interval=30)
    band = fake_bluez.fake
    band.add_headband("AA:BB:CC:DD:EE:01", known=True)
    headband = band.headband(DEV1)
    headband.store_record([whole])
    assert headband.store_record([first, second], page_ids=[1_700_100_500]) == [1_700_100_000, 1_700_100_500]

    async def steps():
        link = await HeadbandLink.open(fake_bluez.address, DEV1)
        ids = main_app((await ask(link, pb.AppMain(msg_id=1, sleep_cfg=pb.SleepConfig(get_record_ids=True))))[0])
        pages = [main_app((await ask(link, pb.AppMain(msg_id=2 + i, sleep_cfg=pb.SleepConfig(get_record_id=rid))))[0])
                 for i, rid in enumerate(ids.sleep_cfg_resp.record_ids)]
        unknown = await ask(link, pb.AppMain(msg_id=9, sleep_cfg=pb.SleepConfig(get_record_id=42)), timeout=0.3)
        return ids, pages, unknown

    ids, pages, unknown = run(steps())
    assert list(ids.sleep_cfg_resp.record_ids) == [1_700_000_000, 1_700_100_000, 1_700_100_500]
    assert [p.sleep_record for p in pages] == [whole, first, second]
    assert [p.msg_id for p in pages] == [2, 3, 4]
    assert unknown == []  # an id the headband does not have is not answered


def test_streams_run_while_subscribed(fake_bluez):
    async def steps(link):
        await ask(link, pb.AppMain(msg_id=1, afe_cfg=pb.AfeConfig(channel_subscriptions=b"\x01", notch_filter=1)))
        eeg = await link.frames(3)
        await ask(link, pb.AppMain(msg_id=2, afe_cfg=pb.AfeConfig(channel_subscriptions=b"\x00")))
        await asyncio.sleep(0.1)
        after_stop = await link.frames(1, timeout=0.3)
        await ask(link, pb.AppMain(msg_id=3, sleep_cfg=pb.SleepConfig(subscription=True, subscription_data=1)))
        sleep = await link.frames(2)
        return eeg, after_stop, sleep

    eeg, after_stop, sleep = exchange(fake_bluez, steps, eeg_interval=0.01, sleep_data_interval=0.01,
                                      samples_per_packet=4)
    packets = [main_app(f).afe_data for f in eeg]
    assert [p.seq_num for p in packets] == [1, 2, 3]
    assert packets[0].channel_adc_value == [bytes.fromhex("000000000001000002000003")]
    assert all(main_app(f).msg_id == 0 for f in eeg)  # reports answer no request
    assert after_stop == []
    assert [main_app(f).sleep_data.seq_num for f in sleep] == [1, 2]


def test_requests_split_into_odd_chunks_or_written_with_response_are_reassembled(fake_bluez):
    request = pb.AppMain(msg_id=5, board_cfg=pb.BoardConfig(get_info=True, actived_uid="x" * 600))
    frame = build_frame(request.SerializeToString(), 2, APP, MCU)

    async def steps(link):
        await link.write(frame[:5])
        await link.write(frame[5:], chunk=7)
        split = await link.frames(1)
        await link.write(frame, chunk=512, write_type="request")
        return split + await link.frames(1)

    replies = [main_app(f) for f in exchange(fake_bluez, steps)]
    assert [r.msg_id for r in replies] == [5, 5]


def test_fault_knobs(fake_bluez):
    band = fake_bluez.fake
    band.add_headband("AA:BB:CC:DD:EE:01", known=True)
    headband = band.headband(DEV1)
    get_info = pb.AppMain(msg_id=1, board_cfg=pb.BoardConfig(get_info=True))
    contact = pb.AppMain(msg_id=2, ir_cfg=pb.IrConfig(get_contact_state=True))

    async def steps():
        link = await HeadbandLink.open(fake_bluez.address, DEV1)
        results = {}
        headband.set_faults(no_reply=["ir_cfg"])
        results["muted"] = await ask(link, contact, timeout=0.3)
        results["others answered"] = len(await ask(link, get_info))
        headband.set_faults(no_reply=[], bad_crc=1)
        results["damaged"] = await ask(link, get_info, timeout=0.3)
        results["after damage"] = len(await ask(link, get_info))
        headband.set_faults(chunk_sizes=[1, 5])
        link.chunks.clear()
        results["small chunks"] = len(await ask(link, get_info))
        results["chunk sizes"] = sorted({len(c) for c in link.chunks})
        headband.set_faults(chunk_sizes=[], reply_delay=0.5)
        await link.send(contact, MCU)
        results["before delay"] = await link.frames(1, timeout=0.2)
        results["after delay"] = len(await link.frames(1, timeout=1.0))
        headband.set_faults(reply_delay=0)
        await link.write(build_frame(get_info.SerializeToString(), 2, APP, MCU)[:-1] + b"\x00")
        results["bad request"] = await link.frames(1, timeout=0.3)
        return results, link.reader.bad_frames

    results, bad_frames_seen = run(steps())
    assert results == {"muted": [], "others answered": 1, "damaged": [], "after damage": 1, "small chunks": 1,
                       "chunk sizes": [1, 5], "before delay": [], "after delay": 1,
                       "bad request": []}
    assert bad_frames_seen == 1
    assert headband.stats()["bad_frames"] == 1


def test_contact_change_is_reported_unasked(fake_bluez):
    async def steps(link):
        fake_bluez.fake.headband(DEV1).set_state(contact=False)
        return await link.frames(1)

    frames = exchange(fake_bluez, steps)
    reply = main_app(frames[0])
    assert reply.msg_id == 0 and reply.HasField("ir_data") and not reply.ir_data.lead_on


def test_a_burst_larger_than_the_socket_buffer_arrives_whole(fake_bluez):
    count = 3000
    fake_bluez.fake.bus._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1)  # the kernel's minimum

    async def steps(link):
        received = 0
        done = asyncio.Event()

        def on_message(msg):
            nonlocal received
            if msg.member == "PropertiesChanged" and msg.path == link.notify_path:
                received += 1
                if received == count:
                    done.set()

        link.client.bus.remove_message_handler(link.client._on_message)
        link.client.bus.add_message_handler(on_message)
        fake_bluez.fake.headband(DEV1).stream_eeg(count=count, interval=0)
        await asyncio.wait_for(done.wait(), 20)
        return received

    assert exchange(fake_bluez, steps) == count
    assert fake_bluez.fake.bus.connected

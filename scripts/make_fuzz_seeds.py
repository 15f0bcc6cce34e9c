"""Writes the seed corpora of the four libFuzzer targets: valid frames, messages, records and
object keys, encoded with the PyPI protobuf package (not with our codec), so the bounded fuzzer
runs start from inputs that reach deep into the code. Run it again after the schema changes:

    .venv/bin/python scripts/make_fuzz_seeds.py

Each corpus folder is emptied and refilled; file names are the seeds' purposes.
"""
from __future__ import annotations

import shutil
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fakes.frames import APP, BT, MCU  # noqa: E402
from support.nocturne_pb import load  # noqa: E402

pb = load()
YEAR_2024 = 1704067200


def light_night(begin: int, minutes: int, **fields):
    """A page the sleep analysis accepts: an EEG record a minute, light sleep after ten minutes."""
    fields = {"firmware": "1.6.0", "sn": "TMX26E000001", "actived_uid": "owner-1", "interval": 60, **fields}
    record = pb.SleepRecord(begin_timestamp=begin, **fields)
    for minute in range(minutes):
        state = 2 if minute >= 10 else 0
        record.eeg_records.add(timestamp=minute * 60, value=(40 + minute % 50) | state << 8)
    return record


def records():
    """Sleep records: plain, paged, with every series, and with awkward texts."""
    full = light_night(YEAR_2024, 90, has_next_page=True, begin_event_timestamp=YEAR_2024 + 5, actived_user_id=41)
    full.ces_results.add(timestamp=600, value=5)
    full.sleep_results.add(timestamp=0, value=1)
    full.body_posture_results.add(timestamp=100, value=1)
    full.head_rotation_results.add(timestamp=200, value=2)
    full.music_play_records.add(timestamp=30, id=7, playing=True)
    full.solution_id_records.add(timestamp=10, value=2, running=True)
    full.heat_results.add(timestamp=400, value=5)
    full.record_ids.extend([YEAR_2024, YEAR_2024 + 86400])
    return {
        "night": light_night(YEAR_2024, 60),
        "night_every_series": full,
        "night_short": light_night(YEAR_2024 + 3600, 5),
        "night_texts": light_night(YEAR_2024, 20, sn="TMX 26/../(E)?", actived_uid="ü/%2e.", timezone="+08:00",
                                   app_package="a b", app_version="1.0 (2)"),
        "empty": pb.SleepRecord(),
    }


def replies():
    """(module, message) pairs a headband sends: replies to requests and unsolicited reports."""
    eeg_samples = b"".join(i.to_bytes(3, "big") for i in range(50))
    return {
        "board_info": (MCU, pb.MainApp(msg_id=1, board_cfg_resp=pb.BoardConfigResp(
            model="nocturne", sn="NOC0000001", fw_version="1.6.0", actived_uid="owner-1", boot_count=3))),
        "contact": (MCU, pb.MainApp(msg_id=2, ir_data=pb.IrData(lead_on=True))),
        "led": (MCU, pb.MainApp(msg_id=3, led_cfg_resp=pb.LedConfigResp(led_on=True))),
        "record_ids": (MCU, pb.MainApp(msg_id=4, sleep_cfg_resp=pb.SleepConfigResp(
            record_ids=[YEAR_2024, YEAR_2024 + 86400]))),
        "record_page": (MCU, pb.MainApp(msg_id=5, sleep_record=light_night(YEAR_2024, 30, has_next_page=True))),
        "afe_subscribed": (MCU, pb.MainApp(msg_id=6, afe_cfg_resp=pb.AfeConfigResp(channel_subscriptions=1))),
        "eeg": (MCU, pb.MainApp(afe_data=pb.AfeData(seq_num=9, lead_off_status=1, channel_adc_value=[eeg_samples],
                                                    is_filtered=True))),
        "sleep_data": (MCU, pb.MainApp(sleep_data=pb.SleepData(seq_num=4, sleep_state=1, posture=1, ces_value=3,
                                                               fall_asleep_value=50, eeg_value=40))),
        "quality": (MCU, pb.MainApp(quality=pb.EegSinalQuality(quality=80))),
        "bt_board_info": (BT, pb.BtApp(msg_id=7, board_cfg_resp=pb.BoardConfigResp(fw_version="2.1.0"))),
    }


def requests():
    """(module, message) pairs the host sends."""
    return {
        "get_info": (MCU, pb.AppMain(msg_id=1, board_cfg=pb.BoardConfig(get_info=True))),
        "set_owner": (MCU, pb.AppMain(msg_id=2, board_cfg=pb.BoardConfig(actived_uid="owner-1"))),
        "get_record": (MCU, pb.AppMain(msg_id=3, sleep_cfg=pb.SleepConfig(get_record_id=YEAR_2024))),
        "subscribe_eeg": (MCU, pb.AppMain(msg_id=4, afe_cfg=pb.AfeConfig(channel_subscriptions=b"\x01"))),
        "bt_get_info": (BT, pb.AppBt(msg_id=5, board_cfg=pb.BoardConfig(get_info=True))),
    }


def frame_chunk(model: int, source: int, destination: int, payload: bytes, notification_steps: int = 0) -> bytes:
    """receive_data_fuzzer's description of one frame; model 0, 1, 2 is Nocturne, Vela, Sonnet."""
    return bytes([0x80 | notification_steps, model, source, destination]) + struct.pack("<H", len(payload)) + payload


def write(folder: Path, seeds: dict[str, bytes]) -> None:
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main() -> None:
    recs = {name: r.SerializeToString() for name, r in records().items()}
    frames = {name: frame_chunk(0, source, APP, m.SerializeToString()) for name, (source, m) in replies().items()}
    frames["eeg_vela_mtu_notifications"] = frame_chunk(
        1, MCU, APP, replies()["eeg"][1].SerializeToString(), notification_steps=29)
    noise = b"KVTQ\x02\x02\x01garbage!?!".ljust(5 * 9 + 1, b"\x00")  # a raw chunk of control 5
    frames["noise_then_two_replies"] = bytes([5]) + noise + frames["contact"] + frames["board_info"]
    frames["damaged_then_whole"] = bytes([0xc0]) + frames["led"][1:] + frames["led"]

    type_index = {"AppMain": 0, "MainApp": 1, "AppBt": 2, "BtApp": 3}
    messages = {f"{name}": bytes([type_index[type(m).__name__]]) + m.SerializeToString()
                for name, (_, m) in {**replies(), **requests()}.items()}
    messages.update({f"record_{name}": bytes([4]) + data for name, data in recs.items()})

    keys = {f"record_{name}": data for name, data in recs.items()}
    keys.update({
        "key_plain": b"records/NOC0000001/1704067200.zip",
        "key_reserved": b"a b/(1);x?y#z&%41+.dat",
        "key_dots": b"./a/../b/.../.",
        "key_utf8": "sn/ü-名/ok".encode(),
    })

    write(ROOT / "tests/ble/corpus/receive_data_fuzzer", frames)
    write(ROOT / "tests/proto/nocturne/corpus/proto_fuzzer", messages)
    write(ROOT / "tests/algo/corpus/sleep_analysis_fuzzer", recs)
    write(ROOT / "tests/upload/corpus/object_key_fuzzer", keys)


if __name__ == "__main__":
    main()

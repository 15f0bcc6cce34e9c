"""A simulated headband behind a fake device's characteristics: the independent peer of our SDK.

It gathers the chunks written to its write characteristic into frames (frames.py), decodes the
`AppMain` (to the main controller) or `AppBt` (to the radio module) payload with the PyPI
protobuf package (support.nocturne_pb), and answers through notifications of its notify
characteristic with `MainApp`/`BtApp` frames that carry the request's msg_id:

    request part                         reply part
    board_cfg.get_info                   board_cfg_resp (sn, fw_version, actived_uid, ...)
    board_cfg with an owner              the owner is stored; board_cfg_resp as above
    ir_cfg.get_contact_state             ir_data.lead_on
    led_cfg                              led_cfg_resp.led_on (a setting is stored first)
    sleep_cfg.get_record_ids             sleep_cfg_resp.record_ids (record and page ids)
    sleep_cfg.get_record_id              sleep_record (that record or page)
    other sleep_cfg                      settings stored; sleep_cfg_resp with the solutions;
                                         subscription_data 1/2 starts/stops sleep-data samples
    afe_cfg.channel_subscriptions        afe_cfg_resp; 0x01 starts, 0x00 stops the EEG stream

A request that asks for nothing the headband knows (an unknown record id) gets no reply.
Fault knobs (`set_faults`): no reply for requests of some kinds, late replies, damaged CRCs,
notification chunk sizes, the reply's project id. Everything it received is kept in
`requests()` and `frames_received` for assertions.
"""
from __future__ import annotations

import asyncio
import itertools

from google.protobuf import json_format

from fakes.frames import APP, BT, MCU, FrameReader, build_frame
from fakes.gatt_profiles import MODELS, notify_char_uuid, write_char_uuid
from support.nocturne_pb import load

pb = load()


class Headband:
    CONTROL_API = ("set_state", "set_faults", "store_record", "clear_records", "requests", "clear_requests",
                   "send_unsolicited", "stream_eeg", "stream_sleep_data", "stats")

    def __init__(self, device, model: str = "nocturne", sn: str = "SN0001", fw_version: str = "1.6.0",
                 bt_fw_version: str = "2.1.0", owner: str = "", contact: bool = True, led_on: bool = False,
                 eeg_interval: float = 0.05, sleep_data_interval: float = 1.0, samples_per_packet: int = 50):
        self.device = device
        self.model = model
        self._notify_char = device.characteristic(notify_char_uuid(model))
        self.project_id = MODELS[model][0]
        self.state = {"sn": sn, "fw_version": fw_version, "bt_fw_version": bt_fw_version, "owner": owner,
                      "owner_user_id": 0, "contact": contact, "led_on": led_on}
        self.solutions = {"music_solution": pb.MusicSolution(), "ces_solution": pb.CesSolution(),
                          "heat_solution": pb.HeatSolution()}
        self.records: dict[int, bytes] = {}  # record or page id -> SleepRecord encoding
        self.timing = {"eeg_interval": eeg_interval, "sleep_data_interval": sleep_data_interval,
                       "samples_per_packet": samples_per_packet}
        self.faults = {"no_reply": [], "reply_delay": 0.0, "bad_crc": 0, "chunk_sizes": [],
                       "reply_project_id": None}
        self.reader = FrameReader()
        self.frames_received = 0
        self._requests: list[dict] = []
        self._streams: dict[str, asyncio.Task] = {}
        self._chunk_cycle = None
        self.notifications_sent = 0

    # ---- hooks called by the fake device -------------------------------------------------

    def on_connected(self) -> None:
        self.reader = FrameReader()

    def on_disconnected(self) -> None:
        for task in self._streams.values():
            task.cancel()
        self._streams.clear()

    def on_write(self, char, value: bytes, write_type: str) -> None:
        if char.props["UUID"] != write_char_uuid(self.model):
            return
        for frame in self.reader.feed(value):
            self.frames_received += 1
            if frame.destination == MCU:
                self._answer(frame, pb.AppMain, pb.MainApp, MCU, self._main_handlers())
            elif frame.destination == BT:
                self._answer(frame, pb.AppBt, pb.BtApp, BT, self._bt_handlers())

    # ---- requests and replies -------------------------------------------------------------

    def _answer(self, frame, request_type, reply_type, module: int, handlers) -> None:
        record = {"module": "MCU" if module == MCU else "BT", "project_id": frame.project_id}
        self._requests.append(record)
        request = request_type()
        try:
            request.ParseFromString(frame.payload)
        except Exception as e:  # noqa: BLE001 - a peer that cannot read a request ignores it
            record["error"] = str(e)
            return
        reply = reply_type(msg_id=request.msg_id)
        kinds = [handler(getattr(request, name), reply) for name, handler in handlers if request.HasField(name)]
        record.update(msg_id=request.msg_id, kinds=kinds,
                      message=json_format.MessageToDict(request, preserving_proto_field_name=True))
        has_content = any(field.name != "msg_id" for field, _ in reply.ListFields())
        if has_content and not any(self._muted(kind) for kind in kinds):
            self._send(reply, module, self.faults["reply_delay"])

    def _muted(self, kind: str) -> bool:
        return any(kind == k or kind.startswith(k + ".") for k in self.faults["no_reply"])

    def _main_handlers(self):
        return [("board_cfg", self._board_cfg), ("afe_cfg", self._afe_cfg), ("sleep_cfg", self._sleep_cfg),
                ("ir_cfg", self._ir_cfg), ("led_cfg", self._led_cfg)]

    def _bt_handlers(self):
        return [("board_cfg", self._bt_board_cfg), ("music_solution", self._bt_music)]

    def _board_info(self, resp, fw_version: str) -> None:
        resp.model = self.model.capitalize()
        resp.sn = self.state["sn"]
        resp.fw_version = fw_version
        resp.actived_uid = self.state["owner"]
        resp.actived_user_id = self.state["owner_user_id"]

    def _store_owner(self, cfg) -> bool:
        if cfg.get_info:
            return False
        self.state["owner"] = cfg.actived_uid
        self.state["owner_user_id"] = cfg.actived_user_id
        return True

    def _board_cfg(self, cfg, reply) -> str:
        owner = self._store_owner(cfg)
        self._board_info(reply.board_cfg_resp, self.state["fw_version"])
        return "board_cfg.owner" if owner else "board_cfg.get_info"

    def _bt_board_cfg(self, cfg, reply) -> str:
        owner = self._store_owner(cfg)
        self._board_info(reply.board_cfg_resp, self.state["bt_fw_version"])
        return "board_cfg.owner" if owner else "board_cfg.get_info"

    def _bt_music(self, music, reply) -> str:
        self.solutions["music_solution"].CopyFrom(music)
        return "music_solution"

    def _ir_cfg(self, cfg, reply) -> str:
        reply.ir_data.lead_on = self.state["contact"]
        return "ir_cfg"

    def _led_cfg(self, cfg, reply) -> str:
        if not cfg.get_config:
            self.state["led_on"] = cfg.enable_led
        reply.led_cfg_resp.led_on = self.state["led_on"]
        return "led_cfg.get_config" if cfg.get_config else "led_cfg.enable_led"

    def _sleep_cfg(self, cfg, reply) -> str:
        if cfg.get_record_ids:
            reply.sleep_cfg_resp.record_ids.extend(self.records)
            return "sleep_cfg.get_record_ids"
        if cfg.get_record_id:
            if cfg.get_record_id in self.records:  # an unknown id is not answered
                reply.sleep_record.ParseFromString(self.records[cfg.get_record_id])
            return "sleep_cfg.get_record_id"
        for name in self.solutions:
            if cfg.HasField(name):
                self.solutions[name].CopyFrom(getattr(cfg, name))
        if cfg.subscription_data in (1, 2):
            self._set_stream("sleep_data", cfg.subscription_data == 1)
        resp = reply.sleep_cfg_resp
        for name, value in self.solutions.items():
            getattr(resp, name).CopyFrom(value)
        return "sleep_cfg.get_solution" if cfg.get_solution else "sleep_cfg.settings"

    def _afe_cfg(self, cfg, reply) -> str:
        on = cfg.channel_subscriptions[:1] == b"\x01"
        self._set_stream("eeg", on)
        reply.afe_cfg_resp.channel_subscriptions = 1 if on else 0
        reply.afe_cfg_resp.notch_filter = cfg.notch_filter
        return "afe_cfg.start" if on else "afe_cfg.stop"

    # ---- sending ----------------------------------------------------------------------------

    def _send(self, message, module: int, delay: float = 0.0) -> None:
        """Frames `message` (from `module`) and notifies it, after `delay` seconds."""
        project_id = self.faults["reply_project_id"]
        frame = bytearray(build_frame(message.SerializeToString(), self.project_id if project_id is None
                                      else project_id, module, APP))
        if self.faults["bad_crc"] > 0:
            self.faults["bad_crc"] -= 1
            frame[-1] ^= 0xFF
        loop = asyncio.get_running_loop()
        # call_soon/call_later: the WriteValue reply goes out before the answer, as over the air.
        if delay:
            loop.call_later(delay, self._notify_frame, bytes(frame))
        else:
            loop.call_soon(self._notify_frame, bytes(frame))

    def _notify_frame(self, frame: bytes) -> None:
        limit = self._notify_char.props["MTU"] - 3
        char = self._notify_char
        offset = 0
        while offset < len(frame):
            size = min(next(self._chunk_cycle), limit) if self._chunk_cycle else limit
            if char.notify(frame[offset:offset + size]):
                self.notifications_sent += 1
            offset += size

    def send_unsolicited(self, message: dict | None = None, module: str = "MCU", **fields) -> None:
        """Sends a report that answers no request: `message` in protobuf JSON form (or the keyword
        fields), as a MainApp (module "MCU") or BtApp ("BT"), with msg_id 0 unless given."""
        message_type = pb.MainApp if module == "MCU" else pb.BtApp
        msg = json_format.ParseDict({**(message or {}), **fields}, message_type())
        self._send(msg, MCU if module == "MCU" else BT)

    def _eeg_packet(self, seq: int):
        count = self.timing["samples_per_packet"]
        samples = b"".join(i.to_bytes(3, "big") for i in range(count))  # a ramp 0, 1, 2, ... counts
        return pb.MainApp(afe_data=pb.AfeData(seq_num=seq, lead_off_status=1, channel_adc_value=[samples],
                                              is_filtered=True))

    def _sleep_sample(self, seq: int):
        return pb.MainApp(sleep_data=pb.SleepData(seq_num=seq, sleep_state=1, posture=1, ces_value=seq % 7,
                                                  ces_duration=seq, fall_asleep_value=50, eeg_value=seq % 100,
                                                  heat_duration=seq))

    def _set_stream(self, name: str, on: bool, count: int = -1, interval: float | None = None) -> None:
        task = self._streams.pop(name, None)
        if task is not None:
            task.cancel()
        if on:
            make = self._eeg_packet if name == "eeg" else self._sleep_sample
            pause = self.timing[f"{name}_interval"] if interval is None else interval
            self._streams[name] = asyncio.get_running_loop().create_task(self._stream(make, count, pause))

    async def _stream(self, make, count: int, interval: float) -> None:
        for seq in itertools.count(1) if count < 0 else range(1, count + 1):
            if interval or seq % 32 == 1:  # back to back: yield now and then, so writes coalesce
                await asyncio.sleep(interval)
            frame = build_frame(make(seq).SerializeToString(), self.project_id, MCU, APP)
            self._notify_frame(frame)

    def stream_eeg(self, count: int = -1, interval: float | None = None) -> None:
        """Starts an EEG stream without a request: `count` packets (-1: until stopped or
        disconnected), `interval` seconds apart (0: as fast as the loop goes)."""
        self._set_stream("eeg", count != 0, count, interval)

    def stream_sleep_data(self, count: int = -1, interval: float | None = None) -> None:
        self._set_stream("sleep_data", count != 0, count, interval)

    # ---- test API ---------------------------------------------------------------------------

    def set_state(self, **state) -> None:
        """Changes sn, fw_version, bt_fw_version, owner, led_on or contact; a change of contact is
        also reported unasked (ir_data), as the headband does when it is put on or taken off."""
        unknown = set(state) - set(self.state)
        if unknown:
            raise ValueError(f"unknown state {sorted(unknown)}")
        changed_contact = "contact" in state and state["contact"] != self.state["contact"]
        self.state.update(state)
        if changed_contact and self.device.props["Connected"]:
            self._send(pb.MainApp(ir_data=pb.IrData(lead_on=self.state["contact"])), MCU)

    def set_faults(self, no_reply: list[str] | None = None, reply_delay: float | None = None,
                   bad_crc: int | None = None, chunk_sizes: list[int] | None = None,
                   reply_project_id: int | None = None, eeg_interval: float | None = None,
                   sleep_data_interval: float | None = None, samples_per_packet: int | None = None) -> None:
        """no_reply: request kinds left unanswered ("ir_cfg", "sleep_cfg.get_record_id", "board_cfg"
        for all of board_cfg, ...); reply_delay: seconds before each reply; bad_crc: damage the CRC
        of the next n replies or unasked reports (not stream packets); chunk_sizes: notification
        sizes, cycled; reply_project_id: project id of replies instead of the model code; stream
        intervals and EEG packet size."""
        for key, value in (("no_reply", no_reply), ("reply_delay", reply_delay), ("bad_crc", bad_crc),
                           ("chunk_sizes", chunk_sizes), ("reply_project_id", reply_project_id)):
            if value is not None:
                self.faults[key] = value
        for key, value in (("eeg_interval", eeg_interval), ("sleep_data_interval", sleep_data_interval),
                           ("samples_per_packet", samples_per_packet)):
            if value is not None:
                self.timing[key] = value
        self._chunk_cycle = itertools.cycle(self.faults["chunk_sizes"]) if self.faults["chunk_sizes"] else None

    def store_record(self, pages: list, page_ids: list[int] | None = None) -> list[int]:
        """Stores one sleep record as `pages` (SleepRecord messages or their protobuf JSON form).
        The first page is listed under the record id (its begin_timestamp), the others under
        `page_ids` (default: record id + 1, + 2, ...). Returns the ids it lists for the record."""
        messages = [p if isinstance(p, pb.SleepRecord) else json_format.ParseDict(p, pb.SleepRecord())
                    for p in pages]
        record_id = messages[0].begin_timestamp
        ids = [record_id] + list(page_ids or [record_id + i for i in range(1, len(messages))])
        for page_id, message in zip(ids, messages):
            self.records[page_id] = message.SerializeToString()
        return ids

    def clear_records(self) -> None:
        self.records.clear()

    def requests(self, kind: str | None = None) -> list[dict]:
        """Decoded requests received (module, project_id, msg_id, kinds, message as a dict)."""
        return [r for r in self._requests
                if kind is None or any(k == kind or k.startswith(kind + ".") for k in r.get("kinds", []))]

    def clear_requests(self) -> None:
        self._requests.clear()

    def stats(self) -> dict:
        return {"frames_received": self.frames_received, "bad_frames": self.reader.bad_frames,
                "notifications_sent": self.notifications_sent}

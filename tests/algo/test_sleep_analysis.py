"""The sleep analysis seen through the analysis_probe tool: a differential test against the
independent model in night_model.py on seeded random records, and the probe's own contract."""
import importlib.util
import json
import random
import subprocess
from collections import Counter
from pathlib import Path

import pytest

from support.nocturne_pb import load
from support.paths import tool

_spec = importlib.util.spec_from_file_location("night_model", Path(__file__).with_name("night_model.py"))
night_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(night_model)

YEAR_2023 = 1672531200
YEAR_2041 = 2240611200


def probe(records: list) -> list:
    """The probe's report of each record (bytes, or a hex text as it is)."""
    lines = [r if isinstance(r, str) else r.hex() for r in records]
    result = subprocess.run([str(tool("analysis_probe"))], input="\n".join(lines) + "\n", capture_output=True,
                            text=True, check=True, timeout=120)
    out = result.stdout.splitlines()
    assert len(out) == len(lines)
    return [json.loads(line) for line in out]


class RecordMaker:
    """Seeded random SleepRecords that reach every rule: timestamps on both sides of the year
    bounds, every firmware case, values on both sides of each validity bound, and offsets near
    the one-night limit, near 2^32 and above it."""

    FIRMWARE = ["", "1.6.0", "1.6.1", "1.5.9", "1.6", "1.10.0", "2.0", "0.1"]
    SN = ["", "TMX26E0001", "TMX26E", "TMX26", "X26F", "X26F01", "X26", "AB1234"]

    def __init__(self, seed: int):
        self.rng = random.Random(seed)
        self.pb = load()

    def timestamp(self) -> int:
        r = self.rng
        kind = r.random()
        if kind < 0.75:
            return r.randrange(0, 3000)
        if kind < 0.85:
            return r.choice([86398, 86399, 86400, 86401, 86402])
        if kind < 0.93:
            return r.randrange((1 << 32) - 100, 1 << 32)
        return (r.randrange(1, 4) << 32) + r.randrange(0, 3000)  # only the low 32 bits count

    def begin_timestamp(self) -> int:
        r = self.rng
        return r.choice([
            r.randrange(YEAR_2023, YEAR_2041),
            r.randrange(YEAR_2023, YEAR_2041),
            YEAR_2023 + r.randrange(-3, 3),
            YEAR_2041 + r.randrange(-3, 3),
            r.randrange(0, 1 << 32),
        ])

    def eeg_value(self) -> int:
        r = self.rng
        drowsiness = r.choice([0, 1, 30, 50, 51, 80, 100, 101, 255])
        state = r.choice([0, 1, 2, 3, 4, 5, 9, 10, 15])
        contact = r.choice([0, 0, 0, 1, 2, 3, 4, 8, 12])
        return drowsiness | state << 8 | contact << 12

    def series(self, add, make, most: int):
        for _ in range(self.rng.randrange(0, most + 1)):
            make(add())

    def record(self):
        r, pb = self.rng, self.pb
        rec = pb.SleepRecord(begin_timestamp=self.begin_timestamp(), firmware=r.choice(self.FIRMWARE),
                             sn=r.choice(self.SN), interval=r.choice([0, 0, 1, 30, 60]))
        ces_values = [0, 0, 1, 5, 10, 11, 20]

        def ces(e):
            e.timestamp, e.value = self.timestamp(), r.choice(ces_values)

        def eeg(e):
            e.timestamp, e.value = self.timestamp(), self.eeg_value()

        def solution(e):
            e.timestamp, e.value, e.running = self.timestamp(), r.randrange(1, 4), r.random() < 0.5

        def music(e):
            e.timestamp, e.id, e.playing = self.timestamp(), r.choice([1, 7, 1024]), r.random() < 0.5

        def position(e):
            e.timestamp, e.value = self.timestamp(), r.randrange(0, 5)

        def heat(e):
            e.timestamp, e.value = self.timestamp(), r.choice([0, 5, 1000, 1001])

        self.series(rec.ces_results.add, ces, 5)
        self.series(rec.eeg_records.add, eeg, 8)
        self.series(rec.solution_id_records.add, solution, 3)
        self.series(rec.music_play_records.add, music, 3)
        self.series(rec.body_posture_results.add, position, 2)
        self.series(rec.head_rotation_results.add, position, 2)
        self.series(rec.heat_results.add, heat, 3)
        return rec


def test_agrees_with_the_independent_model_on_random_records():
    maker = RecordMaker(seed=20231114)
    records = [maker.record() for _ in range(4000)]
    reports = probe([r.SerializeToString() for r in records])
    outcomes = Counter()
    for i, (record, report) in enumerate(zip(records, reports)):
        expected = night_model.analyse(record)
        got = night_model.Night(report["rejected"], report["start_ms"], report["end_ms"])
        assert got == expected, f"record {i}: {record}"
        outcomes["rejected" if expected.rejected else "accepted"] += 1
        if not expected.rejected:
            assert report["start_ms"] < report["end_ms"]
            assert report["end_offset"] <= night_model.NIGHT
    # The sample must exercise both outcomes in earnest.
    assert outcomes["accepted"] > 400 and outcomes["rejected"] > 400, outcomes


def test_model_catches_an_end_beyond_one_night():
    """Guards the model itself: a garbage event offset is no end, so the night stays short."""
    pb = load()
    rec = pb.SleepRecord(begin_timestamp=YEAR_2023 + 100, firmware="1.6.0")
    for t in (0, 60):
        rec.eeg_records.add(timestamp=t, value=60 | 2 << 8)
    rec.body_posture_results.add(timestamp=(1 << 32) - 5, value=1)
    expected = night_model.analyse(rec)
    assert expected == night_model.Night(False, (YEAR_2023 + 100) * 1000, (YEAR_2023 + 160) * 1000)
    assert probe([rec.SerializeToString()])[0]["end_ms"] == expected.end_ms


@pytest.mark.parametrize("line, error", [("zz", "invalid hex"), ("0", "invalid hex")])
def test_probe_reports_lines_that_are_no_record(line, error):
    assert probe([line]) == [{"error": error}]


def test_probe_reports_a_decode_error():
    (report,) = probe(["0a05"])  # field 1 sent length-delimited, body missing
    assert set(report) == {"error"} and report["error"]


def test_probe_shows_a_whole_report():
    pb = load()
    rec = pb.SleepRecord(begin_timestamp=YEAR_2023, firmware="1.6.0")
    for i in range(8):
        rec.eeg_records.add(timestamp=i * 30, value=60 | 2 << 8)
    rec.body_posture_results.add(timestamp=0, value=1)
    empty, night = probe(["", rec.SerializeToString()])
    assert empty["rejected"] is True and empty["stages"] == [] and empty["onset_epoch"] is None
    assert night == {
        "rejected": False, "begin_offset": 0, "end_offset": 210, "start_ms": YEAR_2023 * 1000,
        "end_ms": (YEAR_2023 + 210) * 1000, "epoch_seconds": 30, "onset_epoch": 5, "onset_offset": 150,
        "stages": [2] * 8, "ces_pairs": 0, "heat_pairs": 0, "posture_changes": 2, "head_rotation_changes": 0,
        "music_runs": 0, "solution_runs": 0,
    }

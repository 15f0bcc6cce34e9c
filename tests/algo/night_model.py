"""An independent model of how a sleep record is checked and where its night begins and ends.

Written from the rules of the analysis, not from its code: the year and firmware checks, the
trimming of the CES and EEG series, the begin and end offsets and the night's start and end in
milliseconds. Offsets are the low 32 bits of the timestamps; a night spans at most 86400 s, and
event offsets beyond it are no end of a night.
"""
from dataclasses import dataclass
from datetime import datetime, timezone

NIGHT = 86400
U32 = 1 << 32


@dataclass(frozen=True)
class Night:
    rejected: bool
    start_ms: int = 0
    end_ms: int = 0


REJECTED = Night(True)


def offset(timestamp: int) -> int:
    return timestamp % U32


def year_ok(begin_timestamp: int) -> bool:
    return 2023 <= datetime.fromtimestamp(begin_timestamp, timezone.utc).year <= 2040


def firmware_ok(firmware: str, sn: str) -> bool:
    if not firmware:
        return False
    sn_bytes = sn.encode()
    if sn_bytes[:6] == b"TMX26E" or sn_bytes[:4] == b"X26F":
        return firmware.encode() >= b"1.6.0"
    return True


def trimmed_ces(ces_results) -> list:
    """Offsets of the CES elements from the first to the last valid value (1..10)."""
    kept, seen_valid, pending = [], False, []
    for element in ces_results:
        if offset(element.timestamp) > NIGHT:
            break
        if 1 <= element.value <= 10:
            kept.extend(pending)
            pending = []
            kept.append(offset(element.timestamp))
            seen_valid = True
        elif element.value == 0 and seen_valid:
            break
        elif seen_valid:
            pending.append(offset(element.timestamp))
    return kept


def eeg_valid(element) -> bool:
    value = element.value
    drowsiness, state = value & 0xFF, (value >> 8) & 0xF
    return (offset(element.timestamp) <= NIGHT and not value & 0xC000 and 1 <= drowsiness <= 100
            and state in (1, 2, 3, 4, 9))


def drowsiness_offsets(eeg_records) -> list:
    """Offsets of the drowsiness samples: the valid stretch, without offsets beyond a night."""
    valid = [i for i, element in enumerate(eeg_records) if eeg_valid(element)]
    if not valid:
        return []
    stretch = eeg_records[valid[0]:valid[-1] + 1]
    return [offset(e.timestamp) for e in stretch if offset(e.timestamp) <= NIGHT]


def analyse(record) -> Night:
    if not year_ok(record.begin_timestamp) or not firmware_ok(record.firmware, record.sn):
        return REJECTED
    ces = trimmed_ces(record.ces_results)
    drowsiness = drowsiness_offsets(record.eeg_records)
    if not ces and not drowsiness:
        return REJECTED

    begin_candidates = [NIGHT]
    if ces:
        begin_candidates.append(ces[0])
    if drowsiness:
        begin_candidates.append(drowsiness[0])
    running = [s for s in record.solution_id_records if s.running]
    if running:
        begin_candidates.append(offset(running[0].timestamp))
    begin = min(begin_candidates)
    if begin >= NIGHT:
        return REJECTED

    events = [m.timestamp for m in record.music_play_records if m.id != 1024]
    events += [s.timestamp for s in record.solution_id_records]
    events += [h.timestamp for h in record.head_rotation_results]
    events += [p.timestamp for p in record.body_posture_results]
    end_candidates = [ces[-1] if ces else 0]
    if drowsiness:
        end_candidates.append(drowsiness[-1])
    end_candidates += [offset(t) for t in events if offset(t) <= NIGHT]
    end = max(end_candidates)
    if end <= begin:
        return REJECTED

    start_ms = (record.begin_timestamp + begin) % U32 * 1000
    end_ms = (record.begin_timestamp + end) % U32 * 1000
    return Night(False, start_ms, end_ms)

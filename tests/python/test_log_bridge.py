"""The bridge from the module's log records to Python's logging. Each case runs in its own
interpreter: the bridge keeps each target's logger and levels for the life of the process."""
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import restiva_sdk

from support.paths import ROOT

PRELUDE = """
import json, logging, threading
from restiva_sdk import MsgType, NocturneDevice

records = []
foreign = []  # records logged on other threads than the main one (runtime threads here)

class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelno, record.getMessage()])
        if record.thread != threading.main_thread().ident:
            foreign.append(records[-1])

def listen(name, level):
    logger = logging.getLogger(name)
    logger.setLevel(level)
    logger.addHandler(Keep())
    return logger
"""


def run(body: str):
    """Runs `body` after PRELUDE and gives the `records` it kept, as lists [name, level, message]."""
    script = PRELUDE + textwrap.dedent(body) + "\nprint(json.dumps(records))\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=ROOT,
                          env={**os.environ, "PYTHONPATH": str(ROOT / "tests")})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_record_reaches_the_logger_named_after_its_target():
    records = run("""
        listen("restiva_sdk.model.device", logging.INFO)
        NocturneDevice.set_device_type("hci0/dev_01", MsgType.Vela)
    """)
    assert ["restiva_sdk.model.device", 20, "Setting device type for hci0/dev_01: Vela"] in records


@pytest.mark.parametrize("level, expected", [
    (logging_level, [lv for lv in (10, 40) if lv >= logging_level])
    for logging_level in (1, 10, 20, 40, 50)
])
def test_levels_pass_down_to_debug_and_never_trace(level, expected):
    # A first frame for a device logs the parser's creation (debug) and, damaged, its CRC error
    # (error); the parser also logs at trace, which never reaches Python.
    records = run(f"""
        from support.host_frames import mcu_frame
        listen("restiva_sdk", {level})
        frame = mcu_frame(lambda m: setattr(m.ir_data, "lead_on", True))
        NocturneDevice.receive_data("hci0/dev_02", frame[:-1] + bytes([frame[-1] ^ 0xFF]))
    """)
    assert sorted({levelno for _, levelno, _ in records}) == expected
    assert all(levelno >= 10 for _, levelno, _ in records)


def test_levels_are_fixed_when_a_target_first_logs():
    records = run("""
        device = listen("restiva_sdk.model.device", logging.WARNING)
        NocturneDevice.set_device_type("hci0/dev_03", MsgType.Vela)   # info, not passed
        device.setLevel(logging.DEBUG)
        NocturneDevice.set_device_type("hci0/dev_03", MsgType.Sonnet)  # still not passed
        parser = listen("restiva_sdk.proto.msg_parser", logging.DEBUG)
        NocturneDevice.receive_data("hci0/dev_03", b"")                # error, passed
        parser.setLevel(logging.CRITICAL)
        NocturneDevice.receive_data("hci0/dev_03", b"")                # passed again
    """)
    assert [r for r in records if r[0] == "restiva_sdk.model.device"] == []
    assert [r for r in records if r[1] == 40] == [["restiva_sdk.proto.msg_parser", 40, "Data should not be empty"]] * 2


def test_failing_handler_does_not_reach_the_caller():
    records = run("""
        class Broken(logging.Handler):
            def emit(self, record):
                raise ValueError("handler broke")

        logging.getLogger("restiva_sdk.proto.msg_parser").addHandler(Broken())
        listen("restiva_sdk.proto.msg_parser", logging.DEBUG)
        assert NocturneDevice.receive_data("hci0/dev_04", b"") is None
        assert NocturneDevice.receive_data("hci0/dev_04", b"") is None
    """)
    assert records == []  # the broken handler runs first and ends each record's handling


def test_records_from_runtime_threads_reach_python():
    if not hasattr(restiva_sdk, "connect_ble"):
        pytest.skip("the awaitable functions are not registered yet")
    # Without an initialised adapter the connect operation fails at once on a runtime thread.
    records = run("""
        import asyncio, restiva_sdk
        listen("restiva_sdk.ble.lib", logging.DEBUG)

        async def connect():
            await restiva_sdk.connect_ble("hci0/dev_06")

        asyncio.run(connect())
        records[:] = foreign
    """)
    assert ["restiva_sdk.ble.lib", 40, "No central adapter available."] in records


INIT_DB_WITHOUT_OBJECT_STORE = """
import os, tempfile
import restiva_sdk
for name in ("RESTIVA_OSS_ENDPOINT", "RESTIVA_OSS_BUCKET", "RESTIVA_OSS_ACCESS_KEY_ID",
             "RESTIVA_OSS_ACCESS_KEY_SECRET"):
    os.environ.pop(name, None)
restiva_sdk.init_db(os.path.join(tempfile.mkdtemp(), "records.db"))
"""


def test_init_db_without_object_store_settings_says_so_at_debug_only():
    records = run('listen("restiva_sdk", logging.DEBUG)\n' + INIT_DB_WITHOUT_OBJECT_STORE)
    assert ["restiva_sdk.upload.oss_uploader", 10, "Object store settings incomplete; record uploads are disabled"] \
        in records
    assert [r for r in records if r[1] >= logging.WARNING] == []


def test_init_db_without_object_store_settings_prints_nothing_without_logging_configured():
    done = subprocess.run([sys.executable, "-c", INIT_DB_WITHOUT_OBJECT_STORE], capture_output=True, text=True,
                          timeout=60, cwd=ROOT)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")

"""The device protocol's schema as PyPI ``protobuf`` classes, for tests and simulators.

``load()`` compiles tests/proto/nocturne/nocturne_test.proto with ``protoc --python_out`` (once per
content of the file, into build/proto-oracle/<digest>/) and returns the generated module::

    from support.nocturne_pb import load
    pb = load()
    reply = pb.MainApp(msg_id=5)
    reply.led_cfg_resp.led_on = True
    payload = reply.SerializeToString()

Messages carry their schema names (pb.AppMain, pb.SleepRecord, ...). Each enumeration lives in
a holder message: pb.SleepStateTypeHolder.SLEEP_WAKE, pb.ImuConfigErrorHolder.NONE; the
enumerations that name no 0 have <ENUM>_UNSET = 0 there.
"""
import hashlib
import importlib.util
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from support.paths import ROOT

PROTO = ROOT / "tests" / "proto" / "nocturne" / "nocturne_test.proto"
_MODULE_NAME = "nocturne_test_pb2"


def load():
    """The generated module (compiled on first use, then cached in the process and on disk)."""
    if _MODULE_NAME in sys.modules:
        return sys.modules[_MODULE_NAME]
    digest = hashlib.sha256(PROTO.read_bytes()).hexdigest()[:16]
    out_dir = ROOT / "build" / "proto-oracle" / digest
    generated = out_dir / f"{_MODULE_NAME}.py"
    if not generated.exists():
        out_dir.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=out_dir) as tmp:  # atomic for concurrent first uses
            subprocess.run(["protoc", f"-I{PROTO.parent}", f"--python_out={tmp}", str(PROTO)], check=True)
            os.replace(Path(tmp) / generated.name, generated)
    spec = importlib.util.spec_from_file_location(_MODULE_NAME, generated)
    module = importlib.util.module_from_spec(spec)
    sys.modules[_MODULE_NAME] = module
    spec.loader.exec_module(module)
    return module

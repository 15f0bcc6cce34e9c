"""The installed type stubs: the part generated from the declarations, its agreement with the
run-time module, stubtest's view of it, and type checking of host programs against it."""
import ast
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import restiva_sdk
from support.paths import ROOT

mypy_api = pytest.importorskip("mypy.api")

STUB = Path(restiva_sdk.__file__).with_name("restiva_sdk.pyi")
STUB_PACKAGE = Path(restiva_sdk.__file__).with_name("restiva_sdk-stubs") / "__init__.pyi"
HAND_KEPT = "# Declared by hand:"


def generated_classes():
    """The classes declared before the hand-kept part (which only EEGData and aliases follow)."""
    text = STUB.read_text()
    assert HAND_KEPT in text
    tree = ast.parse(text.split(HAND_KEPT)[0])
    assert all(isinstance(node, (ast.Import, ast.Assign, ast.AnnAssign, ast.ClassDef)) for node in tree.body)
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_all():
    tree = ast.parse(STUB.read_text())
    assigned = [node for node in tree.body if isinstance(node, ast.Assign)
                and [ast.unparse(t) for t in node.targets] == ["__all__"]]
    assert len(assigned) == 1
    return ast.literal_eval(assigned[0].value)


def members(cls: ast.ClassDef):
    """The variants (class attributes other than the special ones) and the functions."""
    variants = [n.target.id for n in cls.body if isinstance(n, ast.AnnAssign) and not n.target.id.startswith("__")]
    functions = [n for n in cls.body if isinstance(n, ast.FunctionDef)]
    return variants, functions


def special_attributes(cls: ast.ClassDef):
    return {n.target.id: ast.unparse(n.annotation) for n in cls.body
            if isinstance(n, ast.AnnAssign) and n.target.id.startswith("__")}


def test_both_install_locations_hold_the_same_stub():
    assert STUB.read_text() == STUB_PACKAGE.read_text()


def test_generated_part_declares_nine_enumerations_and_four_classes():
    classes = generated_classes()
    assert set(classes) == {
        "CentralAdapterState", "ConnectionState", "LogLevel", "DeviceType", "EEGSignalQuality", "ContactState",
        "NocturneModuleId", "MsgType", "SleepStage", "NocturneDevice", "ScanResult", "BLEDeviceInfo", "EEGData"}
    assert list(classes) == sorted(classes)
    assert "class " not in STUB.read_text().split(HAND_KEPT)[1]


@pytest.mark.parametrize("name, variants, has_members", [
    ("DeviceType", ["Nocturne", "Sonnet"], True),
    ("LogLevel", ["Error", "Warn", "Info", "Debug", "Trace"], False),
    ("SleepStage", ["Unknown", "Wake", "Light", "Deep", "REM"], True),
    ("NocturneModuleId", ["APP", "BT", "MCU", "CES"], True),
    ("CentralAdapterState", ["Unknown", "PoweredOn", "PoweredOff"], True),
])
def test_declared_enumerations(name, variants, has_members):
    declared, functions = members(generated_classes()[name])
    assert declared == variants
    assert [f.name for f in functions] == (["int_value", "__new__", "__int__", "__eq__", "__ne__"] if has_members else [])


@pytest.mark.parametrize("name", ["MsgType", "ContactState", "ConnectionState"])
def test_run_time_enumerations_agree_with_their_declarations(name):
    declared, _ = members(generated_classes()[name])
    cls = getattr(restiva_sdk, name)
    assert declared == sorted(declared, key=lambda v: int(getattr(cls, v)))
    assert set(declared) == {n for n in dir(cls) if not n.startswith("_")} - {"int_value"}


@pytest.mark.parametrize("name", ["MsgType", "ContactState", "ConnectionState"])
def test_run_time_enumerations_have_the_declared_operators_and_no_hash(name):
    """int(), == and != with any operand, and unhashable instances: declared as the classes
    define them (the operators their own, __hash__ None), with the signatures the interpreter
    gives the operator slots."""
    declared = generated_classes()[name]
    cls = getattr(restiva_sdk, name)
    operators = {f.name: f for f in members(declared)[1] if f.name.startswith("__") and f.name != "__new__"}
    assert set(operators) == {"__int__", "__eq__", "__ne__"}
    for operator, f in operators.items():
        assert operator in cls.__dict__, operator
        runtime = [p.name for p in inspect.signature(getattr(cls, operator)).parameters.values()]
        assert [a.arg for a in f.args.posonlyargs + f.args.args] == runtime, operator
    assert special_attributes(declared) == {"__hash__": "typing.ClassVar[None]"}
    assert cls.__dict__["__hash__"] is None


@pytest.mark.parametrize("name, types", [
    ("ScanResult", ["builtins.str", "builtins.str", "builtins.int", "builtins.list[builtins.str]"]),
    ("BLEDeviceInfo", ["builtins.str"] * 5),
    ("EEGData", ["builtins.int", "builtins.bool", "builtins.int", "builtins.list[builtins.float]"]),
])
def test_record_classes_declare_their_properties(name, types):
    cls = getattr(restiva_sdk, name)
    declared = generated_classes()[name]
    assert ast.get_docstring(declared, clean=True) == cls.__doc__
    _, functions = members(declared)
    assert [f.name for f in functions] == [n for n in cls.__dict__ if not n.startswith("_")]
    assert [ast.unparse(f.returns) for f in functions] == types
    for f in functions:
        assert [ast.unparse(d) for d in f.decorator_list] == ["property"]
        assert ast.get_docstring(f, clean=True) == getattr(cls, f.name).__doc__, f.name


def test_nocturne_device_declarations_match_the_method_table():
    _, functions = members(generated_classes()["NocturneDevice"])
    assert functions[0].name == "__new__"
    declared = functions[1:]
    runtime = [n for n in restiva_sdk.NocturneDevice.__dict__ if not n.startswith("_")]
    assert [f.name for f in declared] == runtime
    for f in declared:
        method = getattr(restiva_sdk.NocturneDevice, f.name)
        parameters = inspect.signature(method).parameters.values()
        assert [a.arg for a in f.args.args] == [p.name for p in parameters], f.name
        defaults = [None] * (len(f.args.args) - len(f.args.defaults)) + [ast.unparse(d) for d in f.args.defaults]
        assert defaults == [None if p.default is inspect.Parameter.empty else repr(p.default) for p in parameters]
        assert ast.get_docstring(f, clean=True) == method.__doc__, f.name
        assert [ast.unparse(d) for d in f.decorator_list] == ["staticmethod"]


def test_declared_signatures_of_awaitables_and_optionals():
    _, functions = members(generated_classes()["NocturneDevice"])
    by_name = {f.name: f for f in functions}
    assert ast.unparse(by_name["read_owner_id"].returns) == "typing.Any"
    ces = by_name["set_ces_solution"].args
    assert [ast.unparse(a.annotation) for a in ces.args[-3:]] == ["typing.Optional[builtins.int]"] * 3
    assert [ast.unparse(d) for d in ces.defaults] == ["None"] * 3
    assert ast.unparse(by_name["receive_data"].args.args[1].annotation) == "typing.Sequence[builtins.int]"


CLIENT = """
    import asyncio
    import restiva_sdk
    from restiva_sdk import ContactState, MsgType, NocturneDevice

    def on_eeg(device_id: str, data: restiva_sdk.EEGData) -> None:
        print(device_id, data.seq_num + 1, sum(data.eeg_voltages))

    async def main() -> None:
        restiva_sdk.set_eeg_data_callback(on_eeg)
        restiva_sdk.set_connection_state_callback(None)
        await restiva_sdk.start_scan_with_uuids([restiva_sdk.NOCTURNE_SERVICE_UUID])
        await restiva_sdk.connect_ble("hci0/dev_X")
        NocturneDevice.set_device_type("x", MsgType.Vela)
        state: ContactState = NocturneDevice.get_contact_state("x")
        sn: str | None = NocturneDevice.get_device_sn("x")
        NocturneDevice.receive_data("x", restiva_sdk.build_start_eeg(notch_filter=1))
        code: int = int(MsgType.Nocturne)
        is_vela: bool = NocturneDevice.get_device_type("x") == 7 or MsgType.Nocturne != code
        owner = await NocturneDevice.read_owner_id("x")
        await NocturneDevice.set_ces_solution("x", 10, period=3)
        print(state.int_value, sn, owner, is_vela, restiva_sdk.is_scanning(), restiva_sdk.__version__)

    asyncio.run(main())
"""

# Each line is one wrong use that the stubs must make a type checker report.
WRONG = [
    'NocturneDevice.set_device_type("x", 7)',
    'NocturneDevice.set_contact_state("x", MsgType.Vela)',
    'restiva_sdk.build_start_eeg("1")',
    'restiva_sdk.init_db()',
    'x: str = NocturneDevice.get_device_sn("x")',
    'NocturneDevice.set_ces_solution("x", 10, colour=3)',
    'restiva_sdk.set_eeg_data_callback(lambda device_id: None)',
    'MsgType.Vela.int_value = 3',
    'key: typing.Hashable = ConnectionState.Connected',  # unhashable: no mapping key, no set member
]


def test_typed_host_programs_check_and_wrong_calls_are_reported(tmp_path):
    """mypy --strict on the small client here and on examples/typed_host.py; each wrong use is
    reported."""
    (tmp_path / "client.py").write_text(textwrap.dedent(CLIENT))
    header = "import typing\nimport restiva_sdk\nfrom restiva_sdk import ConnectionState, MsgType, NocturneDevice\n"
    (tmp_path / "wrong.py").write_text(header + "\n".join(WRONG) + "\n")
    out, err, _ = mypy_api.run(["--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                                str(tmp_path / "client.py"), str(ROOT / "examples" / "typed_host.py"),
                                str(tmp_path / "wrong.py")])
    assert err == ""
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert not [e for e in errors if "wrong.py" not in e], out
    flagged = {int(e.split(":")[1]) for e in errors if "wrong.py" in e}
    assert flagged == set(range(4, 4 + len(WRONG))), out


def test_module_functions_match_the_run_time_signatures_and_docstrings():
    tree = ast.parse(STUB.read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    runtime = [name for name in restiva_sdk.__all__ if inspect.isbuiltin(getattr(restiva_sdk, name))]
    assert list(functions) == runtime  # in the module's order
    for name, node in functions.items():
        function = getattr(restiva_sdk, name)
        parameters = inspect.signature(function).parameters
        assert [a.arg for a in node.args.args] == list(parameters), name
        assert not node.args.defaults, name
        assert node.decorator_list == [], name
        assert ast.get_docstring(node, clean=True) == function.__doc__, name
    constants = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    assert constants == {"__version__", "NOCTURNE_SERVICE_UUID", "VELA_SERVICE_UUID", "SONNET_SERVICE_UUID"}


def test_all_lists_the_run_time_names_in_order():
    assert stub_all() == restiva_sdk.__all__


# The enumerations that the stub declares for the host's type checking but the module does not
# export: stubtest reports each once, and nothing else.
STUB_ONLY = {"CentralAdapterState", "DeviceType", "EEGSignalQuality", "LogLevel", "NocturneModuleId", "SleepStage"}


def test_stubtest_reports_only_the_stub_only_enumerations(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "restiva_sdk"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=600, env=os.environ | {"PYTHONPATH": os.pathsep.join(
                              p for p in sys.path if p)})
    errors = [line for line in done.stdout.splitlines() if line.startswith("error: ")]
    assert errors, done.stdout + done.stderr
    reported = {line.split()[1] for line in errors}
    assert reported == {f"restiva_sdk.{name}" for name in STUB_ONLY}, done.stdout
    assert all(line.endswith(" is not present at runtime") for line in errors), done.stdout
    assert len(errors) == len(STUB_ONLY)

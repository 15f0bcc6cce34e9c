"""The module as imported: registration order, constants, and the properties of its classes
and functions."""
import importlib
import importlib.metadata
import inspect
import subprocess
import sys

import pytest

import restiva_sdk

ALL = [
    "__version__", "NOCTURNE_SERVICE_UUID", "VELA_SERVICE_UUID", "SONNET_SERVICE_UUID",
    "ConnectionState", "BLEDeviceInfo", "ScanResult", "EEGData",
    "initialize_central_adapter", "start_scan_with_uuids", "stop_scan", "is_scanning", "connect_ble",
    "disconnect_ble", "ble_write_value", "set_adapter_state_callback", "set_device_discovered_callback",
    "set_connection_state_callback", "set_battery_level_callback", "set_sleep_data_callback",
    "set_eeg_data_callback", "build_start_eeg", "build_stop_eeg", "NocturneDevice", "subscribe_eeg",
    "unsubscribe_eeg", "get_device_short_name", "set_device_name", "get_device_name", "setup_device",
    "MsgType", "ContactState", "init_db",
]
CLASSES = ["ConnectionState", "BLEDeviceInfo", "ScanResult", "EEGData", "NocturneDevice", "MsgType", "ContactState"]
FUNCTIONS = [name for name in ALL if not name.startswith("__") and name not in CLASSES and not name.endswith("_UUID")]


def test_registration_order_docstring_and_version():
    assert restiva_sdk.__all__ == ALL
    assert restiva_sdk.__doc__ == "Python module definition"
    assert restiva_sdk.__version__ == importlib.metadata.version("restiva_sdk")


def test_service_uuid_constants_are_lower_case_texts():
    assert restiva_sdk.NOCTURNE_SERVICE_UUID == "4de5a20c-0001-ae02-bf63-0242ac130002"
    assert restiva_sdk.VELA_SERVICE_UUID == "4de5a20c-0001-ae07-bf63-0242ac130002"
    assert restiva_sdk.SONNET_SERVICE_UUID == "4de5a20c-0001-ae0f-bf63-0242ac130002"


def test_sleep_data_class_is_no_module_attribute():
    with pytest.raises(AttributeError):
        restiva_sdk.PySleepData


@pytest.mark.parametrize("name", CLASSES)
def test_classes_report_builtins_and_refuse_subclassing(name):
    cls = getattr(restiva_sdk, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_of_the_module(name):
    function = getattr(restiva_sdk, name)
    assert function.__module__ == "restiva_sdk"
    assert function.__name__ == name


@pytest.mark.parametrize("name", ["ScanResult", "EEGData", "BLEDeviceInfo"])
def test_record_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(restiva_sdk, name)()


@pytest.mark.parametrize("name, signature", [
    ("ConnectionState", "(value)"), ("MsgType", "(value)"), ("ContactState", "(value)"), ("NocturneDevice", "()"),
])
def test_class_text_signatures_leave_an_empty_docstring(name, signature):
    cls = getattr(restiva_sdk, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == ""


def test_record_class_docstrings():
    assert restiva_sdk.ScanResult.__doc__ is None
    assert restiva_sdk.BLEDeviceInfo.__doc__ is None
    assert "\n" not in restiva_sdk.EEGData.__doc__ and "EEG" in restiva_sdk.EEGData.__doc__


def test_nocturne_device_takes_no_arguments_and_holds_nothing():
    device = restiva_sdk.NocturneDevice()
    assert isinstance(device, restiva_sdk.NocturneDevice)
    assert not hasattr(device, "__dict__")
    with pytest.raises(TypeError, match=r"NocturneDevice.__new__\(\) takes 0 positional arguments but 1 was given"):
        restiva_sdk.NocturneDevice(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'id'"):
        restiva_sdk.NocturneDevice(id="x")


def test_classes_cannot_be_changed_from_python():
    with pytest.raises(TypeError):
        restiva_sdk.MsgType.Vela = 3
    with pytest.raises(TypeError):
        restiva_sdk.NocturneDevice.get_device_type = None


def test_static_method_signatures():
    assert str(inspect.signature(restiva_sdk.NocturneDevice.set_device_type)) == "(id, msg_type)"
    assert str(inspect.signature(restiva_sdk.NocturneDevice.receive_data)) == "(id, data)"
    assert str(inspect.signature(restiva_sdk.init_db)) == "(db_path)"
    assert restiva_sdk.NocturneDevice.get_device_type.__doc__ == "Get device type"


def test_reimport_makes_a_new_module_with_the_same_classes():
    again = None
    try:
        del sys.modules["restiva_sdk"]
        again = importlib.import_module("restiva_sdk")
    finally:
        sys.modules["restiva_sdk"] = restiva_sdk
    assert again is not restiva_sdk
    assert again.__all__ == ALL
    for name in CLASSES:
        assert getattr(again, name) is getattr(restiva_sdk, name)
    assert again.MsgType.Vela is restiva_sdk.MsgType.Vela


def test_import_fails_with_its_reason_when_logging_is_missing():
    script = "import sys; sys.modules['logging'] = None; import restiva_sdk"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    assert "ImportError: Failed to initialize python logging" in run.stderr

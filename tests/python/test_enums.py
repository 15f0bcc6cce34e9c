"""The enumeration classes MsgType, ContactState and ConnectionState."""
import pytest

from restiva_sdk import ConnectionState, ContactState, MsgType, NocturneDevice

VARIANTS = [
    (MsgType, "Nocturne", 2), (MsgType, "Vela", 7), (MsgType, "Sonnet", 15),
    (ContactState, "Unknown", 0), (ContactState, "NoContact", 1), (ContactState, "Contact", 2),
    (ConnectionState, "Connecting", 0), (ConnectionState, "Connected", 1),
    (ConnectionState, "Disconnecting", 2), (ConnectionState, "Disconnected", 3),
]


@pytest.mark.parametrize("cls, name, value", VARIANTS)
def test_text_and_integer_forms(cls, name, value):
    variant = getattr(cls, name)
    assert repr(variant) == str(variant) == f"{cls.__name__}.{name}"
    assert int(variant) == variant.int_value == value
    assert bool(variant) is True


@pytest.mark.parametrize("cls, value, expected", [
    (MsgType, 15, "Sonnet"), (MsgType, 7, "Vela"), (MsgType, 263, "Vela"), (MsgType, 2, "Nocturne"),
    (MsgType, 0, "Nocturne"), (MsgType, -1, "Nocturne"), (MsgType, 3, "Nocturne"),
    (ContactState, 1, "NoContact"), (ContactState, 257, "NoContact"), (ContactState, 2, "Contact"),
    (ContactState, 9, "Unknown"), (ConnectionState, 3, "Disconnected"), (ConnectionState, 259, "Disconnected"),
    (ConnectionState, 4, "Connecting"), (ConnectionState, True, "Connected"),
])
def test_constructor_selects_by_low_byte_and_makes_a_new_object(cls, value, expected):
    made = cls(value)
    shared = getattr(cls, expected)
    assert made == shared
    assert made is not shared
    assert repr(made) == repr(shared)
    assert cls(value=value) == shared


@pytest.mark.parametrize("left, right, equal", [
    (MsgType.Sonnet, 15, True), (MsgType.Sonnet, 2, False), (ContactState.Contact, 2, True),
    (ContactState.Contact, 258, False), (ContactState.Contact, -254, False), (ConnectionState.Connected, True, True),
    (ContactState.Unknown, False, True), (MsgType.Vela, MsgType(7), True), (MsgType.Vela, MsgType.Sonnet, False),
    (ContactState.NoContact, ConnectionState.Connected, False), (ContactState.Contact, "2", False),
    (ContactState.Contact, 2.0, False), (MsgType.Nocturne, None, False),
])
def test_equality_with_instances_and_byte_integers(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


@pytest.mark.parametrize("operation", [
    lambda: MsgType.Vela < MsgType.Sonnet, lambda: MsgType.Vela >= 2, lambda: ContactState.Contact > 1,
    lambda: hash(MsgType.Vela), lambda: {ContactState.Unknown}, lambda: {ConnectionState.Connected: 1},
])
def test_no_ordering_and_no_hash(operation):
    with pytest.raises(TypeError):
        operation()


def test_members_are_the_variants_and_int_value_only():
    for cls in (MsgType, ContactState, ConnectionState):
        public = {name for name in dir(cls) if not name.startswith("_")}
        variants = {name for c, name, _ in VARIANTS if c is cls}
        assert public == variants | {"int_value"}
        assert cls.int_value.__doc__ is None


def test_instances_are_immutable():
    with pytest.raises(AttributeError):
        MsgType.Vela.int_value = 3
    with pytest.raises(AttributeError):
        MsgType(7).extra = 1


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("7",), {}, TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    ((2 ** 70,), {}, OverflowError, None),
    ((), {}, TypeError, "MsgType.__new__() missing 1 required positional argument: 'value'"),
    ((1, 2), {}, TypeError, "MsgType.__new__() takes 1 positional arguments but 2 were given"),
    ((), {"code": 2}, TypeError, "MsgType.__new__() got an unexpected keyword argument 'code'"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        MsgType(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_values_handed_out_are_the_shared_objects():
    NocturneDevice.set_device_type("enum-test-dev", MsgType(7))
    assert NocturneDevice.get_device_type("enum-test-dev") is MsgType.Vela
    assert NocturneDevice.get_device_type("enum-test-never-seen") is MsgType.Nocturne
    assert NocturneDevice.get_contact_state("enum-test-never-seen") is ContactState.Unknown

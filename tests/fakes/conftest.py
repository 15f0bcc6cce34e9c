from fakes.fixtures import fake_bluez, private_bus  # noqa: F401

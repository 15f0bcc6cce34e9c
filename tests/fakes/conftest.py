from fakes.fixtures import fake_bluez, fake_bluez_session, private_bus, shared_fake_bluez  # noqa: F401

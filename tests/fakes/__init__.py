"""Test doubles for the Bluetooth side: a private system bus, a fake BlueZ and a simulated headband.

- `private_bus.PrivateBus`: a throw-away `dbus-daemon` of type system (point
  DBUS_SYSTEM_BUS_ADDRESS at `bus.address`).
- `fake_bluez.FakeBluez`: owns `org.bluez` on that bus and behaves like BlueZ's
  documented D-Bus API (adapters, discovery, devices, GATT: `bluez_objects`); tests steer
  it through its Python methods or the `org.restiva.FakeBluez.Control` interface at "/".
- `headband.Headband`: the peer behind a fake device's characteristics; it speaks the
  framed protocol with protobuf payloads and answers like a headband.
- `runner.FakeBluezThread`: bus + fake on a background thread, driven synchronously.
- `fixtures`: pytest fixtures; `run_fake.py`: the command-line runner for C++ tests.
"""

"""A host program's main job with restiva_sdk, on any Linux machine, Bluetooth hardware or not.

It starts a private system bus with a fake BlueZ and a simulated Nocturne headband (the test
doubles in tests/fakes), then uses the module exactly as it would with a real headband:
initialise the adapter, scan for headbands, connect, set the headband up, read its state,
receive a few EEG packets and disconnect.
"""
import asyncio
import atexit
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from fakes.runner import FakeBluezThread  # noqa: E402

# The module's background work (its BlueZ event listener among it) runs until the interpreter
# exits, so the fake BlueZ must outlast it: started before the module is imported, the fake's
# stop is registered with atexit first and so runs last, after the module's own exit hook.
BLUEZ = FakeBluezThread().start()
atexit.register(BLUEZ.stop)
os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = BLUEZ.address

import restiva_sdk  # noqa: E402
from restiva_sdk import NocturneDevice  # noqa: E402

EEG_PACKETS = 5


async def host_program() -> None:
    loop = asyncio.get_running_loop()
    found: asyncio.Queue = asyncio.Queue()
    eeg: asyncio.Queue = asyncio.Queue()
    disconnected = asyncio.Event()

    def on_connection_state(device_id, state):
        print(f"  {device_id}: {state}")
        if state is restiva_sdk.ConnectionState.Disconnected:
            loop.call_soon_threadsafe(disconnected.set)

    # Callbacks run on the module's threads: hand their data to this loop.
    restiva_sdk.set_device_discovered_callback(lambda result: loop.call_soon_threadsafe(found.put_nowait, result))
    restiva_sdk.set_connection_state_callback(on_connection_state)
    restiva_sdk.set_eeg_data_callback(lambda device_id, data: loop.call_soon_threadsafe(eeg.put_nowait, data))

    await restiva_sdk.initialize_central_adapter()
    await restiva_sdk.start_scan_with_uuids([restiva_sdk.NOCTURNE_SERVICE_UUID])
    headband = await asyncio.wait_for(found.get(), 10)
    await restiva_sdk.stop_scan()
    print(f"Found {headband.name} ({headband.id}), RSSI {headband.rssi} dBm")

    device_id = headband.id
    await restiva_sdk.setup_device(device_id, "demo-owner")  # connects, sets the owner, queries
    print(f"Model {NocturneDevice.get_device_type(device_id)}, serial {NocturneDevice.get_device_sn(device_id)}, "
          f"firmware {NocturneDevice.get_mcu_fw_version(device_id)}")
    print(f"Owner {await NocturneDevice.read_owner_id(device_id)!r}, "
          f"contact {await NocturneDevice.read_contact_state(device_id)}, "
          f"LED always on {await NocturneDevice.read_led_always_on(device_id)}")

    await restiva_sdk.subscribe_eeg(device_id, 0)
    for _ in range(EEG_PACKETS):
        packet = await asyncio.wait_for(eeg.get(), 10)
        print(f"EEG packet {packet.seq_num}: {len(packet.eeg_voltages)} samples, "
              f"peak {max(packet.eeg_voltages):.3f} uV, lead-off status {packet.lead_off_status}")
    await restiva_sdk.unsubscribe_eeg(device_id)

    await restiva_sdk.disconnect_ble(device_id)
    await asyncio.wait_for(disconnected.wait(), 10)
    print("Done.")


def main() -> None:
    print(f"restiva_sdk {restiva_sdk.__version__}")
    BLUEZ.fake.add_headband("AA:BB:CC:DD:EE:01", model="nocturne", sn="NOC0000001")
    asyncio.run(host_program())


if __name__ == "__main__":
    main()

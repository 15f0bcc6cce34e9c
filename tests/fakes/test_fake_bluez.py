"""The fake behaves like BlueZ's documented D-Bus API, seen from a plain D-Bus client."""
import asyncio
import gc
import json
import logging

import pytest
from dbus_fast import MessageType, Variant

from fakes.dbus_client import Client
from fakes.gatt_profiles import BATTERY_LEVEL, headband_layout, notify_char_uuid, write_char_uuid

ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
PROPS = "org.freedesktop.DBus.Properties"
CHAR = "org.bluez.GattCharacteristic1"
NOCTURNE_UUID = "4de5a20c-0001-ae02-bf63-0242ac130002"
HCI0 = "/org/bluez/hci0"
DEV1 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"
WRITE_CHAR = write_char_uuid("nocturne")
NOTIFY_CHAR = notify_char_uuid("nocturne")


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


def add_device(fake, address="AA:BB:CC:DD:EE:01", **kwargs):
    kwargs.setdefault("known", True)
    return fake.add_device(address, name="Restiva-1", uuids=[NOCTURNE_UUID],
                           services=headband_layout("nocturne", 77, {"manufacturer": "Restiva"}), **kwargs)


async def managed_objects(client):
    reply = await client.call("org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
    return reply.body[0]


async def char_path(client, uuid, device=DEV1):
    objects = await managed_objects(client)
    return next(path for path, ifaces in objects.items()
                if path.startswith(device) and CHAR in ifaces and ifaces[CHAR]["UUID"].value == uuid)


async def connect(client, device=DEV1, resolved=True):
    """Connect, answered by a stock BlueZ before the services are resolved; with `resolved`,
    then waits for them as a client of a stock BlueZ does."""
    assert await client.bluez(device, DEVICE, "Connect") == []
    if resolved and await client.bluez(device, PROPS, "Get", "ss", [DEVICE, "ServicesResolved"]) != [Variant("b", True)]:
        await client.wait_for(lambda m: m.path == device and m.member == "PropertiesChanged"
                              and m.body[1].get("ServicesResolved") == Variant("b", True))


def uuid_filter(uuids):
    return {"UUIDs": Variant("as", uuids), "Transport": Variant("s", "le"), "DuplicateData": Variant("b", True)}


def test_object_manager_signals_each_object_once_from_root(fake_bluez):
    async def scenario():
        client = await Client.connect(fake_bluez.address)
        path = add_device(fake_bluez.fake)
        await client.wait_for(lambda m: m.member == "InterfacesAdded")
        fake_bluez.fake.remove_device(path)
        await client.wait_for(lambda m: m.member == "InterfacesRemoved")
        return client.signals, await managed_objects(client)

    signals, managed = run(scenario())
    added = [m for m in signals if m.member == "InterfacesAdded"]
    removed = [m for m in signals if m.member == "InterfacesRemoved"]
    assert [(m.path, m.body[0]) for m in added] == [("/", DEV1)]
    interfaces = added[0].body[1]
    assert set(interfaces) == {DEVICE, "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable"}
    assert interfaces[DEVICE]["Name"].value == "Restiva-1"
    assert interfaces[DEVICE]["Adapter"].value == HCI0
    assert "RSSI" not in interfaces[DEVICE]  # only a device seen advertising has an RSSI
    assert [(m.path, m.body[0], DEVICE in m.body[1]) for m in removed] == [("/", DEV1, True)]
    assert list(managed) == [HCI0]
    assert managed[HCI0][ADAPTER]["Powered"].value is True


@pytest.mark.parametrize("filter_uuids, expect_found", [
    ([NOCTURNE_UUID], ["dev_AA_BB_CC_DD_EE_01"]),
    (["180d"], ["dev_AA_BB_CC_DD_EE_02"]),  # the 16-bit form matches the 128-bit advertised UUID
    ([], ["dev_AA_BB_CC_DD_EE_01", "dev_AA_BB_CC_DD_EE_02"]),
], ids=["headband-uuid", "short-uuid", "unfiltered"])
def test_discovery_reports_the_devices_that_match_the_filter(fake_bluez, filter_uuids, expect_found):
    fake = fake_bluez.fake
    add_device(fake, known=False)
    fake.add_device("AA:BB:CC:DD:EE:02", name="HeartRate", uuids=["0000180d-0000-1000-8000-00805f9b34fb"])

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        assert await client.bluez(HCI0, ADAPTER, "SetDiscoveryFilter", "a{sv}", [uuid_filter(filter_uuids)]) == []
        assert await client.bluez(HCI0, ADAPTER, "StartDiscovery") == []
        await client.wait_for(lambda m: m.member == "PropertiesChanged" and "Discovering" in m.body[1])
        await asyncio.sleep(0.1)
        return client.signals

    added = [m for m in run(scenario()) if m.member == "InterfacesAdded"]
    assert sorted(m.body[0].rsplit("/", 1)[1] for m in added) == expect_found
    assert all(m.body[1][DEVICE]["RSSI"].value == -60 for m in added)


def test_discovery_sessions_belong_to_their_connection(fake_bluez):
    async def scenario():
        owner = await Client.connect(fake_bluez.address)
        other = await Client.connect(fake_bluez.address)
        results = {
            "start": await owner.bluez(HCI0, ADAPTER, "StartDiscovery"),
            "start again": await owner.bluez(HCI0, ADAPTER, "StartDiscovery"),
            "stop by other": await other.bluez(HCI0, ADAPTER, "StopDiscovery"),
            "bad filter": await other.bluez(HCI0, ADAPTER, "SetDiscoveryFilter", "a{sv}",
                                            [{"UUIDs": Variant("as", ["not-a-uuid"])}]),
        }
        await other.wait_for(lambda m: m.body[1].get("Discovering") == Variant("b", True))
        owner.disconnect()  # closing the connection ends its scan
        await other.wait_for(lambda m: m.body[1].get("Discovering") == Variant("b", False))
        results["stop after close"] = await other.bluez(HCI0, ADAPTER, "StopDiscovery")
        return results

    assert run(scenario()) == {
        "start": [], "start again": "org.bluez.Error.InProgress", "stop by other": "org.bluez.Error.Failed",
        "bad filter": "org.bluez.Error.InvalidArguments", "stop after close": "org.bluez.Error.Failed",
    }


@pytest.mark.parametrize("cache", ["always", "no"])
def test_connect_and_disconnect_follow_bluez_order(fake_bluez, cache):
    fake_bluez.fake.set_main_conf(cache=cache)
    add_device(fake_bluez.fake)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        await connect(client)
        await client.wait_for(lambda m: m.member == "InterfacesAdded" and m.body[0] == DEV1)  # Battery1
        connect_events = client.events(DEV1)
        client.signals.clear()
        assert await client.bluez(DEV1, DEVICE, "Disconnect") == []
        disconnect_events = client.events(DEV1)
        second_disconnect = await client.bluez(DEV1, DEVICE, "Disconnect")
        kept = sorted(path for path in await managed_objects(client) if path.startswith(DEV1 + "/"))
        client.signals.clear()
        await connect(client)
        await client.wait_for(lambda m: m.member == "InterfacesAdded" and m.body[0] == DEV1)
        return connect_events, disconnect_events, second_disconnect, kept, client.events(DEV1)

    connect_events, disconnect_events, second_disconnect, kept, reconnect_events = run(scenario())
    kinds = [e[0] if e[0] != "changed" else next(iter(e[2])) for e in connect_events]
    assert kinds[0] == "Connected" and connect_events[0][2] == {"Connected": True}
    # The battery plugin registers Battery1 on the device once the services are resolved.
    assert connect_events[-2:] == [("changed", DEV1, {"ServicesResolved": True}), ("added", DEV1)]
    gatt_added = [e[1] for e in connect_events if e[0] == "added" and e[1] != DEV1]
    assert len(gatt_added) == 2 + 7 + 1  # the layout's services, characteristics and CCCDs but 0x180F's
    assert "UUIDs" in kinds  # BlueZ adds the resolved services to the device's UUIDs
    assert disconnect_events[0] == ("changed", DEV1, {"ServicesResolved": False})
    assert disconnect_events[1] == ("removed", DEV1)  # Battery1
    assert disconnect_events[-1] == ("changed", DEV1, {"Connected": False})
    gatt_removed = sorted(e[1] for e in disconnect_events[2:] if e[0] == "removed")
    gatt_readded = [e[1] for e in reconnect_events if e[0] == "added" and e[1] != DEV1]
    if cache == "always":  # the GATT objects stay, and a new link uses them as they are
        assert gatt_removed == [] and kept == sorted(gatt_added) and gatt_readded == []
    else:
        assert gatt_removed == sorted(gatt_added) and kept == [] and sorted(gatt_readded) == sorted(gatt_added)
    assert second_disconnect == []  # bluetoothd answers success for a device that is not connected


def test_kept_gatt_objects_answer_not_connected_and_keep_their_notify_sessions(fake_bluez):
    fake = fake_bluez.fake
    add_device(fake)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        await connect(client)
        notify_path, write_path = await char_path(client, NOTIFY_CHAR), await char_path(client, WRITE_CHAR)
        assert await client.bluez(notify_path, CHAR, "StartNotify") == []
        await client.bluez(DEV1, DEVICE, "Disconnect")
        late = await Client.connect(fake_bluez.address)
        down = {"read": await client.bluez(notify_path, CHAR, "ReadValue", "a{sv}", [{}]),
                "write": await client.bluez(write_path, CHAR, "WriteValue", "aya{sv}", [b"\x01", {}]),
                "notified": fake.notify(DEV1, NOTIFY_CHAR, b"\x01"),
                "late start": await late.bluez(notify_path, CHAR, "StartNotify")}
        await connect(client)  # BlueZ registers the kept sessions again on the new link
        up = {"notified": fake.notify(DEV1, NOTIFY_CHAR, b"\x02"),
              "start again": await client.bluez(notify_path, CHAR, "StartNotify")}
        def value_change(m):
            return m.path == notify_path and "Value" in m.body[1]

        values = []
        for c in (client, late):
            await c.wait_for(value_change)
            values.append([m.body[1]["Value"].value for m in c.signals if value_change(m)])
        return down, up, values

    down, up, values = run(scenario())
    assert down == {"read": "org.bluez.Error.Failed", "write": "org.bluez.Error.Failed", "notified": False,
                    "late start": []}  # BlueZ keeps a session started without a link for the next one
    assert up == {"notified": True, "start again": []}
    assert values == [[b"\x02"], [b"\x02"]]


def test_connect_overlaps_and_a_disconnect_giving_up_a_pending_connect_as_bluetoothd(fake_bluez):
    """A Connect while another is pending gets InProgress, also once Connected is true (the first
    is answered only when the ATT channel is up); on a connected device it succeeds without a
    signal; a Disconnect gives up a pending Connect, which fails, and the link never comes up."""
    fake = fake_bluez.fake
    fake.set_timing(att_delay=0.3)
    add_device(fake)
    add_device(fake, "AA:BB:CC:DD:EE:02")
    dev2 = HCI0 + "/dev_AA_BB_CC_DD_EE_02"

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        first = asyncio.ensure_future(client.bluez(DEV1, DEVICE, "Connect"))
        await client.wait_for(lambda m: m.path == DEV1 and m.body[1].get("Connected") == Variant("b", True))
        overlapping = await client.bluez(DEV1, DEVICE, "Connect")
        answered_before = first.done()
        first_reply = await first
        client.signals.clear()
        again = await client.bluez(DEV1, DEVICE, "Connect")
        signals_of_again = [e for e in client.events(DEV1) if e[0] == "changed" and "Connected" in e[2]]

        fake.set_timing(connect_delay=0.3)
        pending = asyncio.ensure_future(client.bluez(dev2, DEVICE, "Connect"))
        await asyncio.sleep(0.1)
        given_up = await client.bluez(dev2, DEVICE, "Disconnect")
        pending_reply = await pending
        await asyncio.sleep(0.4)
        return (overlapping, answered_before, first_reply, again, signals_of_again, given_up, pending_reply,
                [e for e in client.events(dev2) if e[0] == "changed" and "Connected" in e[2]])

    assert run(scenario()) == ("org.bluez.Error.InProgress", False, [], [], [], [], "org.bluez.Error.Failed", [])
    assert fake.device_connected(DEV1) and not fake.device_connected(dev2)


@pytest.mark.parametrize("flags, write_type, length, expected", [
    (["write", "write-without-response"], "command", 514, []),
    (["write", "write-without-response"], "request", 512, []),
    (["write"], "command", 4, "org.bluez.Error.NotSupported"),
    (["write-without-response"], "request", 4, "org.bluez.Error.NotSupported"),
    (["write", "write-without-response"], "command", 515, "org.bluez.Error.Failed"),  # above ATT MTU - 3
    (["write", "write-without-response"], "request", 513, "org.bluez.Error.InvalidArguments"),  # "Invalid Length"
    (["notify"], "request", 4, "org.bluez.Error.NotSupported"),
])
def test_write_value_checks_type_and_length(fake_bluez, flags, write_type, length, expected):
    fake_bluez.fake.add_headband("AA:BB:CC:DD:EE:01", known=True, write_flags=flags)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        await connect(client)
        path = await char_path(client, WRITE_CHAR)
        return await client.bluez(path, CHAR, "WriteValue", "aya{sv}",
                                  [bytes(length), {"type": Variant("s", write_type)}])

    assert run(scenario()) == expected


def test_notifications_reach_subscribers_until_their_connection_closes(fake_bluez):
    fake = fake_bluez.fake
    fake.set_battery_plugin(False)  # Battery Level as plain GATT
    add_device(fake)

    async def scenario():
        first = await Client.connect(fake_bluez.address)
        second = await Client.connect(fake_bluez.address)
        await connect(first)
        path = await char_path(first, BATTERY_LEVEL)
        dropped_before = fake.notify(DEV1, BATTERY_LEVEL, b"\x10")
        assert await first.bluez(path, CHAR, "StartNotify") == []
        assert await second.bluez(path, CHAR, "StartNotify") == []
        stop_by_stranger = await (await Client.connect(fake_bluez.address)).bluez(path, CHAR, "StopNotify")
        sent = fake.notify(DEV1, BATTERY_LEVEL, b"\x11")
        await second.wait_for(lambda m: m.path == path and m.body[1].get("Value") == Variant("ay", b"\x11"))
        first.disconnect()
        await asyncio.sleep(0.1)
        still_notifying = fake.notify(DEV1, BATTERY_LEVEL, b"\x12")
        assert await second.bluez(path, CHAR, "StopNotify") == []
        await second.wait_for(lambda m: m.path == path and m.body[1].get("Notifying") == Variant("b", False))
        return dropped_before, stop_by_stranger, sent, still_notifying, fake.notify(DEV1, BATTERY_LEVEL, b"\x13")

    assert run(scenario()) == (False, "org.bluez.Error.Failed", True, True, False)


def test_read_value_returns_the_value_and_signals_it(fake_bluez):
    fake_bluez.fake.set_battery_plugin(False)  # Battery Level as plain GATT
    add_device(fake_bluez.fake)
    fake_bluez.fake.set_device_info(DEV1, serial="hex:ff41")

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        await connect(client)
        battery = await char_path(client, BATTERY_LEVEL)
        serial = await char_path(client, "00002a25-0000-1000-8000-00805f9b34fb")
        notify = await char_path(client, NOTIFY_CHAR)
        client.signals.clear()
        values = [await client.bluez(p, CHAR, "ReadValue", "a{sv}", [{}]) for p in (battery, serial, notify)]
        await client.wait_for(lambda m: m.path == battery and "Value" in m.body[1])
        return values

    assert run(scenario()) == [[b"\x4d"], [b"\xff\x41"], "org.bluez.Error.NotPermitted"]


def test_injected_faults_apply_to_the_next_calls_only(fake_bluez):
    fake = fake_bluez.fake
    add_device(fake)
    fake.inject_fault("Connect", DEV1, error="Failed", message="le-connection-abort-by-local")
    fake.inject_fault("StartDiscovery", error="NotReady", count=2)
    fake.inject_fault("GetDiscoveryFilters", HCI0, error="Failed", after=2)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        failed = await client.call("org.bluez", DEV1, DEVICE, "Connect")
        discovery = [await client.bluez(HCI0, ADAPTER, "StartDiscovery") for _ in range(3)]
        connected = await client.bluez(DEV1, DEVICE, "Connect")
        filters = [await client.bluez(HCI0, ADAPTER, "GetDiscoveryFilters") for _ in range(4)]
        assert [f if isinstance(f, str) else "ok" for f in filters] == ["ok", "ok", "org.bluez.Error.Failed", "ok"]
        fake.inject_fault("Disconnect", DEV1, no_reply=True)
        try:
            await asyncio.wait_for(client.bluez(DEV1, DEVICE, "Disconnect"), 0.3)
            unanswered = False
        except asyncio.TimeoutError:
            unanswered = True
        return (failed.error_name, failed.body[0]), discovery, connected, unanswered

    failed, discovery, connected, unanswered = run(scenario())
    assert failed == ("org.bluez.Error.Failed", "le-connection-abort-by-local")
    assert discovery == ["org.bluez.Error.NotReady", "org.bluez.Error.NotReady", []]
    assert connected == [] and unanswered
    assert [c["member"] for c in fake.call_log(path=DEV1)] == ["Connect", "Connect", "Disconnect"]


def test_powering_the_adapter_off_ends_links_and_scans(fake_bluez):
    fake = fake_bluez.fake
    add_device(fake)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        await connect(client)
        assert await client.bluez(HCI0, ADAPTER, "StartDiscovery") == []
        await client.wait_for(lambda m: m.body[1].get("Discovering") == Variant("b", True))
        fake.set_powered("hci0", False)
        await client.wait_for(lambda m: m.path == HCI0 and "Powered" in m.body[1])
        off = {"connect": await client.bluez(DEV1, DEVICE, "Connect"),
               "scan": await client.bluez(HCI0, ADAPTER, "StartDiscovery")}
        assert await client.set_property(HCI0, ADAPTER, "Powered", "b", True) == []
        return client.events(), off

    events, off = run(scenario())
    assert ("changed", DEV1, {"Connected": False}) in events
    assert ("changed", HCI0, {"Discovering": False}) in events
    assert events[-1] == ("changed", HCI0, {"Powered": True, "PowerState": "on"})
    assert off == {"connect": "org.bluez.Error.NotReady", "scan": "org.bluez.Error.NotReady"}


@pytest.mark.parametrize("call, expected", [
    (("Get", "ss", [DEVICE, "RSSI"]), "org.freedesktop.DBus.Error.InvalidArgs"),  # absent property
    (("Get", "ss", [DEVICE, "Nope"]), "org.freedesktop.DBus.Error.InvalidArgs"),
    (("Set", "ssv", [DEVICE, "Connected", Variant("b", True)]), "org.freedesktop.DBus.Error.PropertyReadOnly"),
    (("Set", "ssv", [DEVICE, "Trusted", Variant("s", "yes")]), "org.freedesktop.DBus.Error.InvalidArgs"),
    (("Get", "ss", [DEVICE, "Alias"]), [Variant("s", "Restiva-1")]),
])
def test_properties_interface(fake_bluez, call, expected):
    add_device(fake_bluez.fake)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        return await client.bluez(DEV1, "org.freedesktop.DBus.Properties", *call)

    assert run(scenario()) == expected


def test_introspection_lists_interfaces_and_children(fake_bluez):
    add_device(fake_bluez.fake)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        return [(await client.bluez(path, "org.freedesktop.DBus.Introspectable", "Introspect"))[0]
                for path in ("/", "/org/bluez", HCI0)]

    root, bluez, adapter = run(scenario())
    assert '<node name="org"' in root and "org.restiva.FakeBluez.Control" in root
    assert '<node name="hci0"' in bluez
    assert 'interface name="org.bluez.Adapter1"' in adapter and '<method name="StartDiscovery"' in adapter
    assert '<node name="dev_AA_BB_CC_DD_EE_01"' in adapter


def test_control_interface_drives_the_fake_over_dbus(fake_bluez):
    async def scenario():
        client = await Client.connect(fake_bluez.address)

        async def control(method, **kwargs):
            reply = await client.call("org.bluez", "/", "org.restiva.FakeBluez.Control", "Call", "ss",
                                      [method, json.dumps(kwargs)])
            return reply.error_name or json.loads(reply.body[0])

        path = await control("add_headband", address="AA:BB:CC:DD:EE:01", model="vela", known=True)
        await connect(client, path)
        read = await control("read_value", device=path, uuid="2a19")
        await control("headband.set_state", device=path, sn="TMX48E0009")
        assert await control("headband.stats", device=path) == {"frames_received": 0, "bad_frames": 0,
                                                                 "notifications_sent": 0}
        unknown = await control("rm_rf")
        log = await control("call_log", member="Connect")
        return path, read, unknown, log

    path, read, unknown, log = run(scenario())
    assert path == DEV1 and read == "50"
    assert unknown == "org.restiva.FakeBluez.Error.Failed"
    assert [(c["member"], c["path"]) for c in log] == [("Connect", DEV1)]


@pytest.mark.parametrize("round_", [1, 2])
def test_shared_fake_starts_each_test_fresh(shared_fake_bluez, round_):
    fake = shared_fake_bluez.fake
    assert fake.objects_summary() == {HCI0: ADAPTER} and fake.call_log() == []
    path = add_device(fake)
    fake.inject_fault("Connect", error="Failed")
    fake.set_timing(connect_delay=0.2)

    async def scenario():
        client = await Client.connect(shared_fake_bluez.address)
        return await client.bluez(path, DEVICE, "Connect")

    assert run(scenario()) == "org.bluez.Error.Failed"


BATTERY1 = "org.bluez.Battery1"


@pytest.mark.parametrize("battery_plugin, export_claimed", [(True, "no"), (True, "read-only"), (False, "no")],
                         ids=["stock", "claimed-read-only", "without-battery-plugin"])
def test_battery_plugin_takes_the_battery_service_into_battery1(fake_bluez, battery_plugin, export_claimed):
    fake = fake_bluez.fake
    fake.set_battery_plugin(battery_plugin)
    fake.set_main_conf(export_claimed_services=export_claimed)
    add_device(fake)  # battery level 77

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        absent = await client.bluez(DEV1, PROPS, "GetAll", "s", [BATTERY1])
        await connect(client)
        await asyncio.sleep(0.1)
        objects = await managed_objects(client)
        gatt = None
        level = next((p for p, i in objects.items() if CHAR in i and i[CHAR]["UUID"].value == BATTERY_LEVEL), None)
        if level is not None:
            gatt = {"read": await client.bluez(level, CHAR, "ReadValue", "a{sv}", [{}]),
                    "notify": await client.bluez(level, CHAR, "StartNotify"),
                    "write": await client.bluez(level, CHAR, "WriteValue", "aya{sv}", [b"\x01", {}])}
        client.signals.clear()
        fake.set_battery(DEV1, 150)  # BlueZ refuses a level above 100
        fake.set_battery(DEV1, 60)
        await asyncio.sleep(0.1)
        percentage = await client.bluez(DEV1, PROPS, "Get", "ss", [BATTERY1, "Percentage"])
        changes = [(m.body[0], m.body[1]) for m in client.signals
                   if (m.path == DEV1 and m.body[0] == BATTERY1) or m.path == level]
        await client.bluez(DEV1, DEVICE, "Disconnect")
        gone = await client.bluez(DEV1, PROPS, "GetAll", "s", [BATTERY1])
        return absent, objects, gatt, percentage, changes, gone

    absent, objects, gatt, percentage, changes, gone = run(scenario())
    assert absent == gone == "org.freedesktop.DBus.Error.InvalidArgs"
    battery1 = {"Percentage": Variant("y", 77), "Source": Variant("s", "GATT Battery Service")}
    value = [(CHAR, {"Value": Variant("ay", bytes([level]))}) for level in (150, 60)]
    if not battery_plugin:
        assert gatt == {"read": [b"\x4d"], "notify": [], "write": "org.bluez.Error.NotSupported"}  # no write flag
        assert BATTERY1 not in objects[DEV1]
        assert percentage == "org.freedesktop.DBus.Error.InvalidArgs" and changes == value
    elif export_claimed == "no":
        assert gatt is None  # the plugin hides the service it claimed
        assert objects[DEV1][BATTERY1] == battery1
        assert percentage == [Variant("y", 60)] and changes == [(BATTERY1, {"Percentage": Variant("y", 60)})]
    else:  # both: the claimed service read-only beside Battery1, and each level from both
        assert gatt == {"read": [b"\x4d"], "notify": [], "write": "org.bluez.Error.NotPermitted"}
        assert objects[DEV1][BATTERY1] == battery1
        assert percentage == [Variant("y", 60)]
        assert changes == [value[0], (BATTERY1, {"Percentage": Variant("y", 60)}), value[1]]


@pytest.mark.parametrize("stock_order", [True, False])
def test_link_mtu_and_when_connect_is_answered(fake_bluez, stock_order):
    """A stock bluetoothd (the default) answers Connect before the services are resolved; the
    other order stays available."""
    fake = fake_bluez.fake
    fake.set_timing(mtu=185, resolve_delay=0.2, reply_on_connected=stock_order)
    add_device(fake)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        await connect(client, resolved=False)
        resolved_at_reply = await client.bluez(DEV1, PROPS, "Get", "ss", [DEVICE, "ServicesResolved"])
        await client.wait_for(lambda m: m.path == DEV1 and m.body[1].get("ServicesResolved") == Variant("b", True))
        path = await char_path(client, WRITE_CHAR)
        mtu = await client.bluez(path, PROPS, "Get", "ss", [CHAR, "MTU"])
        writes = [await client.bluez(path, CHAR, "WriteValue", "aya{sv}", [bytes(n), {"type": Variant("s", "command")}])
                  for n in (182, 183)]
        return resolved_at_reply, mtu, writes

    assert run(scenario()) == ([Variant("b", not stock_order)], [Variant("q", 185)], [[], "org.bluez.Error.Failed"])


def test_a_dying_daemon_leaves_no_signal_and_comes_back_without_the_links(fake_bluez):
    fake = fake_bluez.fake
    add_device(fake)

    async def owner(client, wanted):
        while True:
            reply = await client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetNameOwner", "s", ["org.bluez"])
            if (reply.message_type != MessageType.ERROR) == wanted:
                return reply.body
            await asyncio.sleep(0.01)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        await connect(client)
        notify_path = await char_path(client, NOTIFY_CHAR)
        assert await client.bluez(notify_path, CHAR, "StartNotify") == []
        first = await owner(client, True)
        await asyncio.sleep(0.1)
        client.signals.clear()
        fake.stop_daemon()
        await owner(client, False)
        gone = await client.bluez(DEV1, DEVICE, "Connect")
        signals_while_down = list(client.signals)
        fake.start_daemon()
        again = await owner(client, True)
        objects = await managed_objects(client)
        return first == again, gone, signals_while_down, objects, fake.notify(DEV1, NOTIFY_CHAR, b"\x01")

    same_owner, gone, signals_while_down, objects, notified = run(scenario())
    assert same_owner  # the fake keeps its connection: tests still reach it while the name is gone
    assert gone == "org.freedesktop.DBus.Error.ServiceUnknown" and signals_while_down == []
    assert sorted(objects) == [HCI0, DEV1]  # GATT objects come back with the next link
    assert objects[DEV1][DEVICE]["Connected"].value is False and not notified


@pytest.mark.parametrize("stage", ["connecting", "att"])
@pytest.mark.parametrize("end", ["disconnect", "remove", "stop"])
def test_a_pending_connect_given_up_fails_at_once_and_no_link_comes_up(fake_bluez, end, stage):
    """Disconnect and the device's removal fail the pending Connect with bluetoothd's reason;
    the daemon's end gets it dbus-daemon's NoReply. Either comes at once, whether the link is
    being made or up without its ATT channel yet, and no link is left up."""
    fake = fake_bluez.fake
    fake.set_timing(**{"connect_delay" if stage == "connecting" else "att_delay": 5})
    add_device(fake)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        pending = asyncio.ensure_future(client.call("org.bluez", DEV1, DEVICE, "Connect"))
        if stage == "att":
            await client.wait_for(lambda m: m.path == DEV1 and m.body[1].get("Connected") == Variant("b", True))
        else:
            while not fake.call_log("Connect"):
                await asyncio.sleep(0.01)
        started = asyncio.get_running_loop().time()
        answer = None
        if end == "disconnect":
            answer = await client.bluez(DEV1, DEVICE, "Disconnect")
        elif end == "remove":
            fake.remove_device(DEV1)
        else:
            fake.stop_daemon()
        reply = await asyncio.wait_for(pending, 2)
        elapsed = asyncio.get_running_loop().time() - started
        await asyncio.sleep(0.3)  # room for a late link
        if end == "stop":
            fake.start_daemon()
        connected = [e[2]["Connected"] for e in client.events(DEV1) if e[0] == "changed" and "Connected" in e[2]]
        return answer, reply.error_name, reply.body, elapsed, connected

    answer, error, body, elapsed, connected = run(scenario())
    if end == "stop":
        assert (error, body) == ("org.freedesktop.DBus.Error.NoReply",
                                 ["Message recipient disconnected from message bus without replying"])
        assert connected == ([] if stage == "connecting" else [True])  # the daemon's end is not signalled
    else:
        assert (error, body) == ("org.bluez.Error.Failed", ["br-connection-canceled"])
        assert connected == ([] if stage == "connecting" else [True, False])
    assert answer in (None, [])
    assert elapsed < 1  # not after the 5 s the step would have taken
    if end != "remove":
        assert not fake.device_connected(DEV1)


def test_a_link_lost_while_its_services_resolve_ends_the_resolution_quietly(fake_bluez, caplog):
    fake = fake_bluez.fake
    fake.set_timing(resolve_delay=0.2)
    add_device(fake)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        await connect(client, resolved=False)
        resolved_at_reply = await client.bluez(DEV1, PROPS, "Get", "ss", [DEVICE, "ServicesResolved"])
        fake.disconnect_remote(DEV1)
        await asyncio.sleep(0.4)
        return resolved_at_reply, await client.bluez(DEV1, PROPS, "Get", "ss", [DEVICE, "ServicesResolved"])

    with caplog.at_level(logging.ERROR, logger="asyncio"):
        assert run(scenario()) == ([Variant("b", False)], [Variant("b", False)])
        gc.collect()
    assert "never retrieved" not in caplog.text


@pytest.mark.parametrize("signalled", [True, False])
def test_a_connected_device_removed_ends_its_link_first_or_only_with_the_object(fake_bluez, signalled):
    fake = fake_bluez.fake
    add_device(fake)

    async def scenario():
        client = await Client.connect(fake_bluez.address)
        await connect(client)
        client.signals.clear()
        fake.remove_device(DEV1, link_end_signalled=signalled)

        def device_removed(m):
            return m.member == "InterfacesRemoved" and m.body[0] == DEV1 and DEVICE in m.body[1]
        await client.wait_for(device_removed)
        return [("removed",) if device_removed(m) else ("Connected", m.body[1]["Connected"].value) for m in client.signals
                if device_removed(m) or (m.member == "PropertiesChanged" and m.path == DEV1 and "Connected" in m.body[1])]

    assert run(scenario()) == ([("Connected", False), ("removed",)] if signalled else [("removed",)])

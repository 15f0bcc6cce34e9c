"""A fake BlueZ service that owns `org.bluez` on a private system bus.

It follows BlueZ's documented D-Bus API closely enough for our BLE layer and for bleak:

    /                                       org.freedesktop.DBus.ObjectManager
                                            org.restiva.FakeBluez.Control (tests only)
    /org/bluez/hciN                         org.bluez.Adapter1
    /org/bluez/hciN/dev_AA_BB_CC_DD_EE_FF   org.bluez.Device1
    .../serviceXXXX                         org.bluez.GattService1        (while connected)
    .../serviceXXXX/charYYYY                org.bluez.GattCharacteristic1 (while connected)
    .../serviceXXXX/charYYYY/descZZZZ       org.bluez.GattDescriptor1     (while connected)

Every object also answers org.freedesktop.DBus.Properties and Introspectable.
`InterfacesAdded`/`InterfacesRemoved` go out once per object from "/" with all of the
object's interfaces, as BlueZ sends them (dbus-fast's own export would send one signal per
interface from the object's path, so the object tree and dispatch are done here).

Discovery sessions, discovery filters and notification sessions belong to the calling
connection: another connection cannot stop them, and a connection that closes ends them.

Tests steer the fake through the methods of `FakeBluez` (see CONTROL_API), in-process or
over D-Bus with `org.restiva.FakeBluez.Control.Call(method, json_kwargs) -> json_result`,
and read back every BlueZ call in `call_log()`.
"""
from __future__ import annotations

import asyncio
import inspect
import json
from dataclasses import dataclass

from dbus_fast import Message, MessageType, Variant
from dbus_fast import introspection as intr
from dbus_fast.aio import MessageBus
from dbus_fast.errors import DBusError

from fakes.gatt_profiles import CCCD, MODELS, Char, Service, headband_layout, layout_from_json, normalize_uuid

BUS_NAME = "org.bluez"
CONTROL_INTERFACE = "org.restiva.FakeBluez.Control"
PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"

# BlueZ's error names (org.bluez.Error.<key>) with the text BlueZ sends by default.
ERRORS = {
    "InvalidArguments": "Invalid arguments in method call",
    "InvalidValueLength": "Invalid Length",
    "InvalidOffset": "Invalid offset",
    "InProgress": "Operation already in progress",
    "AlreadyExists": "Already Exists",
    "AlreadyConnected": "Already Connected",
    "NotSupported": "Operation is not supported",
    "NotConnected": "Not Connected",
    "NotReady": "Resource Not Ready",
    "NotPermitted": "Operation Not Permitted",
    "NotAuthorized": "Operation Not Authorized",
    "NotAvailable": "Operation currently not available",
    "DoesNotExist": "Does Not Exist",
    "Failed": "Operation failed",
}


def bluez_error(name: str, text: str | None = None) -> DBusError:
    """A BlueZ error by its short name (a key of ERRORS) or by its full D-Bus name."""
    short = name.rsplit(".", 1)[-1]
    full = name if "." in name else f"org.bluez.Error.{name}"
    return DBusError(full, text if text is not None else ERRORS.get(short, "Operation failed"))


def dbus_error(name: str, text: str) -> DBusError:
    return DBusError(f"org.freedesktop.DBus.Error.{name}", text)


def as_bytes(value) -> bytes:
    """Bytes from bytes, a list of ints or a hex string (as the JSON control interface sends them)."""
    if isinstance(value, str):
        return bytes.fromhex(value)
    return bytes(value)


def plain(value):
    """A D-Bus body value without Variant wrappers, for the call log."""
    if isinstance(value, Variant):
        return plain(value.value)
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


@dataclass
class Call:
    """One incoming method call as a handler sees it."""
    msg: Message

    @property
    def sender(self) -> str:
        return self.msg.sender

    @property
    def args(self) -> list:
        return self.msg.body


@dataclass
class Fault:
    """What the fake does instead of (or before) the next `count` calls of `member` on `path`."""
    member: str
    path: str = "*"
    error: str | None = None
    message: str | None = None
    delay: float = 0.0
    no_reply: bool = False
    count: int = 1
    after: int = 0

    def applies(self, msg: Message) -> bool:
        """Whether this call is hit (counting the calls it lets pass first)."""
        if self.count == 0 or self.member != msg.member or self.path not in ("*", msg.path):
            return False
        if self.after > 0:
            self.after -= 1
            return False
        self.count -= 1
        return True


class BluezObject:
    """One object of the tree with its BlueZ interface: properties and method handlers.

    PROPERTIES maps a name to (signature, writable); a value of None is an absent property.
    METHODS maps a member to (in signature, out signature); the handler is the method of the
    same name, called with a `Call`, returning the reply body (a list, None for empty) or an
    awaitable of it, or raising DBusError.
    """
    INTERFACE = ""
    PROPERTIES: dict[str, tuple[str, bool]] = {}
    METHODS: dict[str, tuple[str, str]] = {}

    def __init__(self, fake: "FakeBluez", path: str, **props):
        self.fake = fake
        self.path = path
        self.props = {name: None for name in self.PROPERTIES}
        self.props.update(props)
        self.exported = False

    def variants(self) -> dict[str, Variant]:
        return {name: Variant(self.PROPERTIES[name][0], value)
                for name, value in self.props.items() if value is not None}

    def interfaces(self) -> dict[str, dict[str, Variant]]:
        return {INTROSPECTABLE: {}, self.INTERFACE: self.variants(), PROPERTIES: {}}

    def update(self, **changes) -> None:
        """Changes properties and, while exported, signals them (None invalidates a property)."""
        self.props.update(changes)
        if self.exported:
            changed = {k: Variant(self.PROPERTIES[k][0], v) for k, v in changes.items() if v is not None}
            invalidated = [k for k, v in changes.items() if v is None]
            self.fake.send_signal(self.path, PROPERTIES, "PropertiesChanged", "sa{sv}as",
                                  [self.INTERFACE, changed, invalidated])

    def set_property(self, name: str, value, call: Call) -> None:
        """Properties.Set of a writable property; subclasses add side effects."""
        self.update(**{name: value})

    def introspection(self) -> intr.Interface:
        return intr.Interface(
            self.INTERFACE,
            methods=[intr.Method(member,
                                 [intr.Arg(t, intr.ArgDirection.IN) for t in _split_signature(ins)],
                                 [intr.Arg(t, intr.ArgDirection.OUT) for t in _split_signature(outs)])
                     for member, (ins, outs) in self.METHODS.items()],
            properties=[intr.Property(name, sig, intr.PropertyAccess.READWRITE if writable else intr.PropertyAccess.READ)
                        for name, (sig, writable) in self.PROPERTIES.items()])


def _split_signature(signature: str) -> list[str]:
    from dbus_fast.signature import get_signature_tree
    return [t.signature for t in get_signature_tree(signature).types]


class Adapter(BluezObject):
    INTERFACE = "org.bluez.Adapter1"
    PROPERTIES = {
        "Address": ("s", False), "AddressType": ("s", False), "Name": ("s", False), "Alias": ("s", True),
        "Class": ("u", False), "Powered": ("b", True), "PowerState": ("s", False),
        "Discoverable": ("b", True), "DiscoverableTimeout": ("u", True), "Pairable": ("b", True),
        "PairableTimeout": ("u", True), "Discovering": ("b", False), "UUIDs": ("as", False),
        "Modalias": ("s", False), "Roles": ("as", False),
    }
    METHODS = {
        "StartDiscovery": ("", ""), "StopDiscovery": ("", ""), "SetDiscoveryFilter": ("a{sv}", ""),
        "GetDiscoveryFilters": ("", "as"), "RemoveDevice": ("o", ""),
    }
    FILTER_KEYS = ["UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData", "Discoverable", "Pattern"]

    def __init__(self, fake, name: str, address: str, powered: bool):
        super().__init__(fake, f"/org/bluez/{name}", Address=address, AddressType="public", Name=name,
                         Alias=name, Class=0x7C0104, Powered=powered, PowerState="on" if powered else "off",
                         Discoverable=False, DiscoverableTimeout=180, Pairable=False, PairableTimeout=0,
                         Discovering=False, UUIDs=[], Modalias="usb:v1D6Bp0246d0542",
                         Roles=["central", "peripheral"])
        self.devices: dict[str, Device] = {}
        self.sessions: dict[str, dict] = {}   # sender -> filter of its running discovery
        self.filters: dict[str, dict] = {}    # sender -> filter set by SetDiscoveryFilter
        self.advertiser: asyncio.Task | None = None

    @property
    def powered(self) -> bool:
        return self.props["Powered"]

    def _require_powered(self) -> None:
        if not self.powered:
            raise bluez_error("NotReady")

    def StartDiscovery(self, call: Call):
        self._require_powered()
        if call.sender in self.sessions:
            raise bluez_error("InProgress")
        self.sessions[call.sender] = self.filters.get(call.sender, {})
        # BlueZ answers first and reports Discovering and the devices it finds afterwards.
        asyncio.get_running_loop().call_soon(self._discovery_changed)

    def StopDiscovery(self, call: Call):
        self._require_powered()
        if call.sender not in self.sessions:
            raise bluez_error("Failed", "No discovery started")
        del self.sessions[call.sender]
        self._discovery_changed()

    def SetDiscoveryFilter(self, call: Call):
        self._require_powered()
        flt = self.parse_filter(plain(call.args[0]))
        if flt:
            self.filters[call.sender] = flt
        else:
            self.filters.pop(call.sender, None)
        if call.sender in self.sessions:
            self.sessions[call.sender] = flt
            self.advertise_all()

    def GetDiscoveryFilters(self, call: Call):
        return [self.FILTER_KEYS]

    def RemoveDevice(self, call: Call):
        device = self.fake.objects.get(call.args[0])
        if not isinstance(device, Device) or device.adapter is not self or not device.exported:
            raise bluez_error("DoesNotExist")
        device.forget()

    @classmethod
    def parse_filter(cls, raw: dict) -> dict:
        for key in raw:
            if key not in cls.FILTER_KEYS:
                raise bluez_error("InvalidArguments")
        flt = dict(raw)
        try:
            if "UUIDs" in flt:
                flt["UUIDs"] = [normalize_uuid(u) for u in flt["UUIDs"]]
        except ValueError:
            raise bluez_error("InvalidArguments") from None
        if "RSSI" in flt and "Pathloss" in flt:
            raise bluez_error("InvalidArguments")
        if flt.get("Transport", "auto") not in ("auto", "bredr", "le"):
            raise bluez_error("InvalidArguments")
        return flt

    def set_property(self, name, value, call):
        if name == "Powered":
            self.set_powered(value)
        else:
            super().set_property(name, value, call)

    def set_powered(self, on: bool) -> None:
        if on == self.powered:
            return
        if not on:
            for device in self.devices.values():
                if device.props["Connected"]:
                    device.drop_connection()
            self.sessions.clear()
            self._discovery_changed()
        self.update(Powered=on, PowerState="on" if on else "off")

    def matches(self, device: "Device") -> bool:
        """Whether a running discovery session would report this device."""
        return any(_filter_accepts(flt, device) for flt in self.sessions.values())

    def advertise_all(self) -> None:
        for device in list(self.devices.values()):
            device.advertise()

    def _discovery_changed(self) -> None:
        discovering = bool(self.sessions) and self.powered
        if discovering != self.props["Discovering"]:
            self.update(Discovering=discovering)
        if discovering:
            self.advertise_all()
            if self.advertiser is None and self.fake.advertise_interval:
                self.advertiser = asyncio.get_running_loop().create_task(self._advertise_periodically())
        elif self.advertiser is not None:
            self.advertiser.cancel()
            self.advertiser = None

    async def _advertise_periodically(self) -> None:
        while True:
            await asyncio.sleep(self.fake.advertise_interval)
            self.advertise_all()

    def client_gone(self, sender: str) -> None:
        self.filters.pop(sender, None)
        if self.sessions.pop(sender, None) is not None:
            self._discovery_changed()


def _filter_accepts(flt: dict, device: "Device") -> bool:
    if flt.get("Transport") == "bredr":
        return False
    uuids = flt.get("UUIDs")
    if uuids and not set(uuids) & set(device.advertised_uuids):
        return False
    rssi = device.advertised_rssi
    if "RSSI" in flt and rssi is not None and rssi < flt["RSSI"]:
        return False
    pattern = flt.get("Pattern", "")
    return not pattern or device.props["Address"].startswith(pattern) or (device.props["Name"] or "").startswith(pattern)


class Device(BluezObject):
    INTERFACE = "org.bluez.Device1"
    PROPERTIES = {
        "Address": ("s", False), "AddressType": ("s", False), "Name": ("s", False), "Alias": ("s", True),
        "Appearance": ("q", False), "Paired": ("b", False), "Bonded": ("b", False), "Trusted": ("b", True),
        "Blocked": ("b", True), "LegacyPairing": ("b", False), "RSSI": ("n", False), "TxPower": ("n", False),
        "Connected": ("b", False), "UUIDs": ("as", False), "Adapter": ("o", False),
        "ManufacturerData": ("a{qv}", False), "ServiceData": ("a{sv}", False), "ServicesResolved": ("b", False),
    }
    METHODS = {"Connect": ("", ""), "Disconnect": ("", "")}

    def __init__(self, fake, adapter: Adapter, address: str, name: str | None, rssi: int | None,
                 uuids: list[str], layout: list[Service], manufacturer_data: dict[int, bytes] | None = None,
                 resolve_services: bool = True):
        path = f"{adapter.path}/dev_{address.upper().replace(':', '_')}"
        super().__init__(fake, path, Address=address.upper(), AddressType="random", Name=name,
                         Alias=name or address.upper().replace(":", "-"), Paired=False, Bonded=False,
                         Trusted=False, Blocked=False, LegacyPairing=False, Connected=False,
                         UUIDs=list(uuids), Adapter=adapter.path, ServicesResolved=False,
                         ManufacturerData={k: Variant("ay", v) for k, v in manufacturer_data.items()}
                         if manufacturer_data else None)
        self.adapter = adapter
        self.advertised_uuids = list(uuids)
        self.advertised_rssi = rssi
        self.resolve_services = resolve_services
        self.connecting = False
        self.peer = None  # the simulated peripheral behind the characteristics (a Headband)
        self.gatt = self._build_gatt(layout)

    def _build_gatt(self, layout: list[Service]) -> list[BluezObject]:
        objects: list[BluezObject] = []
        handle = 0x000A
        for service in layout:
            svc = GattService(self.fake, f"{self.path}/service{handle:04x}", service, self.path)
            objects.append(svc)
            handle += 1
            for char in service.chars:
                chr_obj = GattCharacteristic(self.fake, f"{svc.path}/char{handle:04x}", char, svc.path, self)
                objects.append(chr_obj)
                handle += 2
                descriptors = list(char.descriptors)
                if {"notify", "indicate"} & set(char.flags):
                    descriptors.insert(0, CCCD)
                for uuid in descriptors:
                    desc = GattDescriptor(self.fake, f"{chr_obj.path}/desc{handle:04x}", uuid, chr_obj)
                    chr_obj.descriptors.append(desc)
                    objects.append(desc)
                    handle += 1
            handle = (handle + 0x10) & ~0x0F | 0x0A
        return objects

    def characteristics(self) -> list["GattCharacteristic"]:
        return [o for o in self.gatt if isinstance(o, GattCharacteristic)]

    def characteristic(self, uuid: str) -> "GattCharacteristic":
        uuid = normalize_uuid(uuid)
        for char in self.characteristics():
            if char.props["UUID"] == uuid:
                return char
        raise KeyError(f"{self.path} has no characteristic {uuid}")

    def advertise(self, rssi: int | None = None) -> None:
        """One advertisement: reported (object added, or RSSI signalled) when a discovery matches it."""
        if rssi is not None:
            self.advertised_rssi = rssi
        if not self.adapter.matches(self):
            return
        if not self.exported:
            self.props["RSSI"] = self.advertised_rssi
            self.fake.export(self)
        elif self.advertised_rssi is not None:
            self.update(RSSI=self.advertised_rssi)

    async def Connect(self, call: Call):
        if not self.adapter.powered:
            raise bluez_error("NotReady")
        if self.props["Connected"]:
            return None
        if self.connecting:
            raise bluez_error("InProgress")
        self.connecting = True
        try:
            await asyncio.sleep(self.fake.connect_delay)
            self.update(Connected=True)
            if self.peer is not None:
                self.peer.on_connected()
            await asyncio.sleep(self.fake.resolve_delay)
            if not self.props["Connected"]:
                raise bluez_error("Failed", "Software caused connection abort")
            for obj in self.gatt:
                self.fake.export(obj)
            services = [o.props["UUID"] for o in self.gatt if isinstance(o, GattService)]
            uuids = self.props["UUIDs"] + [u for u in services if u not in self.props["UUIDs"]]
            if uuids != self.props["UUIDs"]:
                self.update(UUIDs=uuids)
            if self.resolve_services:
                self.update(ServicesResolved=True)
        finally:
            self.connecting = False

    def Disconnect(self, call: Call):
        if not self.props["Connected"]:
            raise bluez_error("NotConnected")
        self.drop_connection()

    def drop_connection(self) -> None:
        """The link goes down (local Disconnect, remote disconnect, adapter power-off), in BlueZ's order."""
        if self.props["ServicesResolved"]:
            self.update(ServicesResolved=False)
        for obj in reversed(self.gatt):
            if isinstance(obj, GattCharacteristic):
                obj.end_notify_sessions()
            self.fake.unexport(obj)
        self.update(Connected=False)
        if self.peer is not None:
            self.peer.on_disconnected()

    def forget(self) -> None:
        """BlueZ drops the device object (RemoveDevice); it stays in range and can be found again."""
        if self.props["Connected"]:
            self.drop_connection()
        self.fake.unexport(self)
        self.props["RSSI"] = None


class GattService(BluezObject):
    INTERFACE = "org.bluez.GattService1"
    PROPERTIES = {"UUID": ("s", False), "Primary": ("b", False), "Device": ("o", False), "Includes": ("ao", False)}

    def __init__(self, fake, path: str, spec: Service, device_path: str):
        super().__init__(fake, path, UUID=normalize_uuid(spec.uuid), Primary=spec.primary,
                         Device=device_path, Includes=[])


class GattCharacteristic(BluezObject):
    INTERFACE = "org.bluez.GattCharacteristic1"
    PROPERTIES = {"UUID": ("s", False), "Service": ("o", False), "Value": ("ay", False),
                  "Notifying": ("b", False), "Flags": ("as", False), "MTU": ("q", False)}
    METHODS = {"ReadValue": ("a{sv}", "ay"), "WriteValue": ("aya{sv}", ""),
               "StartNotify": ("", ""), "StopNotify": ("", "")}

    def __init__(self, fake, path: str, spec: Char, service_path: str, device: Device):
        flags = list(spec.flags)
        super().__init__(fake, path, UUID=normalize_uuid(spec.uuid), Service=service_path, Value=bytes(spec.value),
                         Notifying=False if {"notify", "indicate"} & set(flags) else None, Flags=flags,
                         MTU=fake.mtu)
        self.device = device
        self.descriptors: list[GattDescriptor] = []
        self.notify_clients: set[str] = set()

    @property
    def flags(self) -> list[str]:
        return self.props["Flags"]

    def ReadValue(self, call: Call):
        if "read" not in self.flags:
            raise bluez_error("NotPermitted", "Read not permitted")
        offset = plain(call.args[0]).get("offset", 0)
        value = self.props["Value"]
        if offset > len(value):
            raise bluez_error("InvalidOffset")
        self.update(Value=value)  # BlueZ caches what it read and signals it like a notification
        return [value[offset:]]

    def WriteValue(self, call: Call):
        value, options = bytes(call.args[0]), plain(call.args[1])
        kind = options.get("type") or ("request" if "write" in self.flags else "command")
        if kind == "command":
            if "write-without-response" not in self.flags:
                raise bluez_error("NotSupported")
            if len(value) > self.fake.mtu - 3:
                raise bluez_error("Failed", "Failed to initiate write")
        elif kind in ("request", "reliable"):
            if "write" not in self.flags:
                raise bluez_error("NotSupported")
            if len(value) > 512:
                raise bluez_error("InvalidValueLength")
        else:
            raise bluez_error("InvalidArguments")
        if self.device.peer is not None:
            self.device.peer.on_write(self, value, kind)

    def StartNotify(self, call: Call):
        if not {"notify", "indicate"} & set(self.flags):
            raise bluez_error("NotSupported")
        if call.sender in self.notify_clients:
            return
        self.notify_clients.add(call.sender)
        if len(self.notify_clients) == 1:
            self._notifying_changed(True)

    def StopNotify(self, call: Call):
        if call.sender not in self.notify_clients:
            raise bluez_error("Failed", "No notify session started")
        self.notify_clients.discard(call.sender)
        if not self.notify_clients:
            self._notifying_changed(False)

    def _notifying_changed(self, on: bool) -> None:
        self.update(Notifying=on)
        if self.descriptors and self.descriptors[0].props["UUID"] == CCCD:
            self.descriptors[0].props["Value"] = b"\x01\x00" if on else b"\x00\x00"

    def client_gone(self, sender: str) -> None:
        if sender in self.notify_clients:
            self.notify_clients.discard(sender)
            if not self.notify_clients:
                self._notifying_changed(False)

    def end_notify_sessions(self) -> None:
        """The link is gone: sessions end without a signal, the object is removed right after."""
        if self.notify_clients:
            self.notify_clients.clear()
            self.props["Notifying"] = False

    def notify(self, value: bytes) -> bool:
        """A notification from the peripheral; dropped (False) while nobody subscribed."""
        if not self.notify_clients or not self.exported:
            return False
        self.update(Value=bytes(value))
        return True


class GattDescriptor(BluezObject):
    INTERFACE = "org.bluez.GattDescriptor1"
    PROPERTIES = {"UUID": ("s", False), "Characteristic": ("o", False), "Value": ("ay", False), "Flags": ("as", False)}
    METHODS = {"ReadValue": ("a{sv}", "ay"), "WriteValue": ("aya{sv}", "")}

    def __init__(self, fake, path: str, uuid: str, char: GattCharacteristic):
        super().__init__(fake, path, UUID=normalize_uuid(uuid), Characteristic=char.path,
                         Value=b"\x00\x00" if normalize_uuid(uuid) == CCCD else b"", Flags=["read"])

    def ReadValue(self, call: Call):
        return [self.props["Value"]]

    def WriteValue(self, call: Call):
        # BlueZ refuses writes of the CCCD: clients use StartNotify/StopNotify.
        raise bluez_error("NotPermitted", "Write not permitted")


class FakeBluez:
    """The fake service on one bus connection. Every method runs on the bus's event loop."""

    # Methods that tests may call over the D-Bus control interface ("headband.<name>" reaches
    # the Headband of the device given as "device").
    CONTROL_API = ("add_adapter", "remove_adapter", "set_powered", "add_device", "add_headband",
                   "remove_device", "advertise", "disconnect_remote", "inject_fault", "clear_faults",
                   "notify", "read_value", "set_value", "set_battery", "set_device_info", "call_log",
                   "clear_call_log", "set_timing", "objects_summary", "device_connected")

    def __init__(self, bus: MessageBus):
        self.bus = bus
        self.objects: dict[str, BluezObject] = {}
        self.adapters: dict[str, Adapter] = {}
        self.faults: list[Fault] = []
        self.calls: list[dict] = []
        self.connect_delay = 0.0
        self.resolve_delay = 0.0
        self.advertise_interval = 0.0
        self.mtu = 517

    @classmethod
    async def start(cls, bus_address: str) -> "FakeBluez":
        bus = await MessageBus(bus_address=bus_address).connect()
        bus._writer.sock = _RetryingSocket(bus._writer.sock)
        fake = cls(bus)
        bus.add_message_handler(fake._handle)
        await bus.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                               interface="org.freedesktop.DBus", member="AddMatch", signature="s",
                               body=["type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'"]))
        await bus.request_name(BUS_NAME)
        return fake

    async def stop(self) -> None:
        """Ends every task on the loop (streams, delayed replies, advertising) and the connection."""
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        self.bus.disconnect()

    # ---- the object tree -------------------------------------------------------------

    def send_signal(self, path: str, interface: str, member: str, signature: str, body: list) -> None:
        self.bus.send(Message.new_signal(path, interface, member, signature, body))

    def export(self, obj: BluezObject) -> None:
        self.objects[obj.path] = obj
        obj.exported = True
        self.send_signal("/", OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}", [obj.path, obj.interfaces()])

    def unexport(self, obj: BluezObject) -> None:
        if self.objects.pop(obj.path, None) is None:
            return
        obj.exported = False
        self.send_signal("/", OBJECT_MANAGER, "InterfacesRemoved", "oas", [obj.path, list(obj.interfaces())])

    # ---- dispatch ----------------------------------------------------------------------

    def _handle(self, msg: Message):
        if msg.message_type == MessageType.SIGNAL:
            if msg.member == "NameOwnerChanged" and msg.sender == "org.freedesktop.DBus":
                name, _, new_owner = msg.body
                if name.startswith(":") and not new_owner:
                    self._client_gone(name)
            return None
        if msg.message_type != MessageType.METHOD_CALL or msg.interface == "org.freedesktop.DBus.Peer":
            return None
        if msg.interface == CONTROL_INTERFACE:
            return self._control(msg)
        self.calls.append({"sender": msg.sender, "path": msg.path, "interface": msg.interface,
                           "member": msg.member, "args": plain(msg.body)})
        fault = next((f for f in self.faults if f.applies(msg)), None)
        if fault is not None:
            if fault.delay or fault.no_reply:
                asyncio.get_running_loop().create_task(self._faulty_reply(msg, fault))
                return True
            if fault.error:
                return Message.new_error(msg, *_error_parts(fault))
        return self._reply(msg)

    async def _faulty_reply(self, msg: Message, fault: Fault) -> None:
        await asyncio.sleep(fault.delay)
        if fault.no_reply:
            return
        reply = Message.new_error(msg, *_error_parts(fault)) if fault.error else self._reply(msg)
        if reply is not True:
            self.bus.send(reply)

    def _reply(self, msg: Message):
        """The reply to a call (a Message), or True when an asynchronous handler will send it."""
        try:
            signature, result = self._dispatch(msg)
        except DBusError as e:
            return e._as_message(msg)
        if inspect.isawaitable(result):
            asyncio.get_running_loop().create_task(self._reply_later(msg, signature, result))
            return True
        return Message.new_method_return(msg, signature, result or [])

    async def _reply_later(self, msg: Message, signature: str, pending) -> None:
        try:
            body = await pending
            reply = Message.new_method_return(msg, signature, body or [])
        except DBusError as e:
            reply = e._as_message(msg)
        self.bus.send(reply)

    def _dispatch(self, msg: Message):
        """(out signature, body or awaitable) of a call, or DBusError."""
        if msg.interface == INTROSPECTABLE and msg.member == "Introspect":
            return "s", [self._introspect(msg.path)]
        if msg.path == "/" and msg.interface in (OBJECT_MANAGER, None) and msg.member == "GetManagedObjects":
            return "a{oa{sa{sv}}}", [{path: obj.interfaces() for path, obj in self.objects.items()}]
        obj = self.objects.get(msg.path)
        if obj is None:
            raise dbus_error("UnknownObject", f"Method \"{msg.member}\" with signature \"{msg.signature}\" "
                                              f"on interface \"{msg.interface}\" doesn't exist")
        if msg.interface == PROPERTIES:
            return self._properties(obj, msg)
        if msg.interface not in (obj.INTERFACE, None) or msg.member not in obj.METHODS:
            raise dbus_error("UnknownMethod", f"Method \"{msg.member}\" with signature \"{msg.signature}\" "
                                              f"on interface \"{msg.interface}\" doesn't exist")
        in_sig, out_sig = obj.METHODS[msg.member]
        if msg.signature != in_sig:
            raise dbus_error("InvalidArgs", "Invalid arguments in method call")
        return out_sig, getattr(obj, msg.member)(Call(msg))

    def _properties(self, obj: BluezObject, msg: Message):
        member, args = msg.member, msg.body
        if member == "GetAll" and msg.signature == "s":
            return "a{sv}", [obj.variants() if args[0] == obj.INTERFACE else {}]
        if member not in ("Get", "Set") or msg.signature != ("ss" if member == "Get" else "ssv"):
            raise dbus_error("UnknownMethod", f"Method \"{member}\" doesn't exist")
        interface, name = args[0], args[1]
        if interface != obj.INTERFACE or name not in obj.PROPERTIES:
            raise dbus_error("InvalidArgs", f"No such property '{name}'")
        signature, writable = obj.PROPERTIES[name]
        if member == "Get":
            if obj.props[name] is None:
                raise dbus_error("InvalidArgs", f"No such property '{name}'")
            return "v", [Variant(signature, obj.props[name])]
        if not writable:
            raise dbus_error("PropertyReadOnly", f"Property '{name}' is not writable")
        if args[2].signature != signature:
            raise dbus_error("InvalidArgs", "Invalid arguments in method call")
        obj.set_property(name, args[2].value, Call(msg))
        return "", []

    def _introspect(self, path: str) -> str:
        node = intr.Node.default(path)
        obj = self.objects.get(path)
        if obj is not None:
            node.interfaces.append(obj.introspection())
        if path == "/":
            node.interfaces.append(intr.Interface(CONTROL_INTERFACE, methods=[intr.Method(
                "Call", [intr.Arg("s", intr.ArgDirection.IN, "method"), intr.Arg("s", intr.ArgDirection.IN, "kwargs")],
                [intr.Arg("s", intr.ArgDirection.OUT, "result")])]))
        prefix = path.rstrip("/") + "/"
        children = sorted({p[len(prefix):].split("/")[0] for p in self.objects if p.startswith(prefix)})
        node.nodes = [intr.Node(child, is_root=False) for child in children]
        return node.tostring()

    def _client_gone(self, sender: str) -> None:
        for obj in list(self.objects.values()):
            if isinstance(obj, (Adapter, GattCharacteristic)):
                obj.client_gone(sender)

    def _control(self, msg: Message) -> Message:
        try:
            if msg.member != "Call" or msg.signature != "ss":
                raise ValueError("use Call(method, json kwargs)")
            method, kwargs = msg.body[0], json.loads(msg.body[1] or "{}")
            if method.startswith("headband."):
                target = self.headband(kwargs.pop("device"))
                method = method[len("headband."):]
                allowed = target.CONTROL_API
            else:
                target, allowed = self, self.CONTROL_API
            if method not in allowed:
                raise ValueError(f"unknown control method {method!r}")
            result = getattr(target, method)(**kwargs)
            return Message.new_method_return(msg, "s", [json.dumps(result, default=_json_default)])
        except Exception as e:  # the test gets the reason
            return Message.new_error(msg, "org.restiva.FakeBluez.Error.Failed", f"{type(e).__name__}: {e}")

    # ---- test API ----------------------------------------------------------------------

    def set_timing(self, connect_delay: float | None = None, resolve_delay: float | None = None,
                   advertise_interval: float | None = None, mtu: int | None = None) -> None:
        """Delays of Connect (before Connected, before the services), re-advertising period while
        discovering (0: each device advertises once per change), and the ATT MTU."""
        if connect_delay is not None:
            self.connect_delay = connect_delay
        if resolve_delay is not None:
            self.resolve_delay = resolve_delay
        if advertise_interval is not None:
            self.advertise_interval = advertise_interval
        if mtu is not None:
            self.mtu = mtu

    def add_adapter(self, name: str = "hci0", address: str | None = None, powered: bool = True) -> str:
        if name in self.adapters:
            raise ValueError(f"adapter {name} exists")
        index = int(name[3:]) if name[3:].isdigit() else len(self.adapters)
        adapter = Adapter(self, name, address or f"00:1A:7D:DA:71:{index:02X}", powered)
        self.adapters[name] = adapter
        self.export(adapter)
        return adapter.path

    def remove_adapter(self, name: str = "hci0") -> None:
        adapter = self.adapters.pop(name)
        adapter.set_powered(False)
        for device in adapter.devices.values():
            self.unexport(device)
        self.unexport(adapter)

    def set_powered(self, adapter: str, on: bool) -> None:
        """The adapter is switched on or off from outside (rfkill, hardware)."""
        self.adapters[adapter].set_powered(on)

    def add_device(self, address: str, adapter: str = "hci0", name: str | None = None, rssi: int | None = -60,
                   uuids: list[str] = (), services: list | None = None, known: bool = False,
                   manufacturer_data: dict | None = None, resolve_services: bool = True) -> str:
        """A peripheral in range of `adapter` advertising `uuids`, with the GATT `services` (a
        layout, or its JSON form). known=True: BlueZ knows it already (object exported now);
        otherwise it appears when a matching discovery runs. Returns the device path."""
        owner = self.adapters[adapter]
        layout = [s if isinstance(s, Service) else None for s in services or []]
        if None in layout:
            layout = layout_from_json(services)
        device = Device(self, owner, address, name, rssi, [normalize_uuid(u) for u in uuids], layout,
                        {int(k): as_bytes(v) for k, v in (manufacturer_data or {}).items()}, resolve_services)
        if device.path in owner.devices:
            raise ValueError(f"device {device.path} exists")
        owner.devices[device.path] = device
        if known:
            self.export(device)
        else:
            device.advertise()
        return device.path

    def add_headband(self, address: str, model: str = "nocturne", adapter: str = "hci0", name: str | None = None,
                     rssi: int | None = -60, known: bool = False, battery: int | None = 80,
                     device_info: dict | None = None, advertise_service: bool = True,
                     write_flags: list[str] | None = None, notify_flags: list[str] | None = None,
                     resolve_services: bool = True, **headband_options) -> str:
        """A headband of `model` with its simulated firmware behind the device service.
        headband_options go to Headband (sn, fw_version, ...)."""
        from fakes.headband import Headband

        info = {"manufacturer": "Restiva", "model": model.capitalize(), "serial": "SN0001",
                "hardware": "1.0", "firmware": "1.6.0"}
        info.update(device_info or {})
        layout = headband_layout(model, battery, info,
                                 write_flags=tuple(write_flags or ("write", "write-without-response")),
                                 notify_flags=tuple(notify_flags or ("notify",)))
        path = self.add_device(address, adapter, name if name is not None else f"Restiva-{address[-5:].replace(':', '')}",
                               rssi, [MODELS[model][1]] if advertise_service else [], layout, known,
                               resolve_services=resolve_services)
        device = self.device(path)
        device.peer = Headband(device, model, **headband_options)
        return path

    def device(self, path: str) -> Device:
        for adapter in self.adapters.values():
            if path in adapter.devices:
                return adapter.devices[path]
        raise KeyError(f"no device {path}")

    def headband(self, path: str):
        peer = self.device(path).peer
        if peer is None:
            raise KeyError(f"{path} is not a headband")
        return peer

    def device_connected(self, path: str) -> bool:
        return self.device(path).props["Connected"]

    def remove_device(self, path: str) -> None:
        device = self.device(path)
        device.forget()
        del device.adapter.devices[path]

    def advertise(self, path: str, rssi: int | None = None) -> None:
        self.device(path).advertise(rssi)

    def disconnect_remote(self, path: str) -> None:
        """The peripheral ends the link (or walks out of range)."""
        device = self.device(path)
        if device.props["Connected"]:
            device.drop_connection()

    def inject_fault(self, member: str, path: str = "*", error: str | None = None, message: str | None = None,
                     delay: float = 0.0, no_reply: bool = False, count: int = 1, after: int = 0) -> None:
        """After `after` calls that pass, the next `count` calls (-1: all) of `member` on `path`
        ("*": any) fail with BlueZ error `error` (short or full name), are answered late by
        `delay` s, or never (`no_reply`)."""
        self.faults.append(Fault(member, path, error and bluez_error(error, message).type, message, delay,
                                 no_reply, count, after))

    def clear_faults(self) -> None:
        self.faults.clear()

    def _char(self, device: str, uuid: str) -> GattCharacteristic:
        return self.device(device).characteristic(uuid)

    def notify(self, device: str, uuid: str, value) -> bool:
        """A notification of characteristic `uuid`; False when nobody has subscribed."""
        return self._char(device, uuid).notify(as_bytes(value))

    def read_value(self, device: str, uuid: str) -> bytes:
        return self._char(device, uuid).props["Value"]

    def set_value(self, device: str, uuid: str, value) -> None:
        """The characteristic's stored value (what ReadValue returns), without a notification."""
        char = self._char(device, uuid)
        char.props["Value"] = as_bytes(value)

    def set_battery(self, device: str, level: int) -> None:
        """New battery level: stored, and notified when subscribed."""
        from fakes.gatt_profiles import BATTERY_LEVEL
        self.set_value(device, BATTERY_LEVEL, bytes([level]))
        self.notify(device, BATTERY_LEVEL, bytes([level]))

    def set_device_info(self, device: str, **strings: str) -> None:
        """Device Information strings by key (manufacturer, model, serial, hardware, firmware);
        a value may be a str or raw bytes as hex with the prefix "hex:"."""
        from fakes.gatt_profiles import DEVICE_INFO_CHARS
        for key, text in strings.items():
            raw = bytes.fromhex(text[4:]) if text.startswith("hex:") else text.encode()
            self.set_value(device, DEVICE_INFO_CHARS[key], raw)

    def call_log(self, member: str | None = None, path: str | None = None) -> list[dict]:
        """BlueZ calls received so far (sender, path, interface, member, args), oldest first."""
        return [c for c in self.calls if member in (None, c["member"]) and path in (None, c["path"])]

    def clear_call_log(self) -> None:
        self.calls.clear()

    def objects_summary(self) -> dict[str, str]:
        """Exported object paths with their BlueZ interface."""
        return {path: obj.INTERFACE for path, obj in self.objects.items()}


class _RetryingSocket:
    """dbus-fast takes EAGAIN from a full socket buffer for a broken connection and drops the
    bus; during a burst of notifications that happens whenever dbus-daemon reads slower than we
    write. Reporting 0 bytes written makes dbus-fast wait until the socket is writable again."""

    def __init__(self, sock):
        self._sock = sock

    def send(self, data) -> int:
        try:
            return self._sock.send(data)
        except BlockingIOError:
            return 0

    def __getattr__(self, name):
        return getattr(self._sock, name)


def _error_parts(fault: Fault) -> tuple[str, str]:
    short = fault.error.rsplit(".", 1)[-1]
    return fault.error, fault.message if fault.message is not None else ERRORS.get(short, "Operation failed")


def _json_default(value):
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    raise TypeError(f"{type(value).__name__} is not JSON")

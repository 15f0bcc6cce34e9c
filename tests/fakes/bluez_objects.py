"""The objects of the fake BlueZ tree, one class per BlueZ interface, and BlueZ's error names.

Each class declares its properties (name -> signature, writable) and methods (member ->
in/out signature); the method of the same name handles a call. The service that owns the
tree, dispatches calls and sends the signals is fake_bluez.FakeBluez (`fake` below).
"""
from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import TYPE_CHECKING

from dbus_fast import Message, Variant
from dbus_fast import introspection as intr
from dbus_fast.errors import DBusError
from dbus_fast.signature import get_signature_tree

from fakes.gatt_profiles import BATTERY_LEVEL, BATTERY_SERVICE, CCCD, Char, Service, normalize_uuid

if TYPE_CHECKING:
    from fakes.fake_bluez import FakeBluez

PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"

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


# The reason text of a Connect that bluetoothd gives up while it is pending: ended by Disconnect
# or by the device's removal (5.60 and later, src/error.h ERR_BREDR_CONN_CANCELED; the LE path
# answers with it too), as org.bluez.Error.Failed.
CONNECT_CANCELED = "br-connection-canceled"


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
    then_stop: bool = False  # bluetoothd dies right after sending the answer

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

    def interface_object(self, interface: str) -> "BluezObject | None":
        """The object that serves `interface` at this path (None: the path has no such interface)."""
        return self if interface == self.INTERFACE else None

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
        # The pending Connect, until it is answered or given up (its result: the reason text).
        self.connecting: asyncio.Future | None = None
        self.link = 0  # counts the links, so that late steps of an ended link do nothing
        self.peer = None  # the simulated peripheral behind the characteristics (a Headband)
        self.gatt = self._build_gatt(layout)
        self.battery: Battery | None = None  # org.bluez.Battery1, while the battery plugin holds 0x180F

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

    def interfaces(self) -> dict[str, dict[str, Variant]]:
        interfaces = super().interfaces()
        if self.battery is not None:
            interfaces[Battery.INTERFACE] = self.battery.variants()
        return interfaces

    def interface_object(self, interface: str) -> BluezObject | None:
        if self.battery is not None and interface == Battery.INTERFACE:
            return self.battery
        return super().interface_object(interface)

    def _battery_service(self) -> "GattService | None":
        return next((o for o in self.gatt if isinstance(o, GattService) and o.props["UUID"] == BATTERY_SERVICE), None)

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
        # As bluetoothd's dev_connect: a pending connect is checked for before "already connected".
        if self.connecting is not None:
            raise bluez_error("InProgress")
        if self.props["Connected"]:
            return None
        attempt = self.connecting = asyncio.get_running_loop().create_future()
        try:
            await self._connect_step(attempt, self.fake.connect_delay)
            if not self.adapter.powered:
                raise bluez_error("Failed", "Software caused connection abort")
            self.link += 1
            self.update(Connected=True)
            if self.peer is not None:
                self.peer.on_connected()
            # Connect is answered once the ATT channel is up.
            await self._connect_step(attempt, self.fake.att_delay)
            if not self.props["Connected"]:
                raise bluez_error("Failed", "Software caused connection abort")
            if self.fake.reply_on_connected:
                # A stock bluetoothd answers now and resolves the services afterwards.
                asyncio.get_running_loop().create_task(self._resolve(self.link))
                return None
            if not await self._resolve(self.link):
                raise bluez_error("Failed", "Software caused connection abort")
        finally:
            if self.connecting is attempt:
                self.connecting = None

    @staticmethod
    async def _connect_step(attempt: asyncio.Future, delay: float) -> None:
        """`delay` s of a pending Connect; it fails at once when it is given up meanwhile."""
        await asyncio.wait([attempt], timeout=delay)
        if attempt.done():
            raise bluez_error("Failed", attempt.result())

    def give_up_connect(self, reason: str = CONNECT_CANCELED) -> None:
        """A pending Connect fails with `reason` (Disconnect, the device's removal)."""
        pending, self.connecting = self.connecting, None
        if pending is not None and not pending.done():
            pending.set_result(reason)

    async def _resolve(self, link: int) -> bool:
        """Service discovery of link `link`: GATT objects exported, UUIDs, ServicesResolved, and
        BlueZ's battery plugin taking the Battery Service (0x180F) unless it is disabled. False
        when the link ended first."""
        await asyncio.sleep(self.fake.resolve_delay)
        if not self.props["Connected"] or link != self.link:
            return False
        battery_service = self._battery_service() if self.fake.battery_plugin else None
        claimed = {battery_service.path} if battery_service is not None else set()
        for obj in self.gatt:
            if isinstance(obj, GattCharacteristic):
                obj.claimed = obj.props["Service"] in claimed
                if obj.props["MTU"] != self.fake.mtu:
                    obj.update(MTU=self.fake.mtu)
                obj.link_up()
            in_claimed = any(obj.path == c or obj.path.startswith(c + "/") for c in claimed)
            if not obj.exported and not (in_claimed and self.fake.export_claimed_services == "no"):
                self.fake.export(obj)
        services = [o.props["UUID"] for o in self.gatt if isinstance(o, GattService)]
        uuids = self.props["UUIDs"] + [u for u in services if u not in self.props["UUIDs"]]
        if uuids != self.props["UUIDs"]:
            self.update(UUIDs=uuids)
        if self.resolve_services:
            self.update(ServicesResolved=True)
        if battery_service is not None:
            # The plugin registers Battery1 once its own read of the level has come back, after
            # the services are resolved and Connect is answered.
            asyncio.get_running_loop().call_later(self.fake.battery_delay, self._register_battery, link)
        return True

    def _register_battery(self, link: int) -> None:
        if not self.props["Connected"] or link != self.link or self.battery is not None:
            return
        self.battery = Battery(self.fake, self.path)
        self.battery.set_level(self.characteristic(BATTERY_LEVEL).props["Value"])
        self.fake.export_interface(self, self.battery)

    def require_link(self) -> None:
        """GATT objects kept from an earlier link answer nothing over the air meanwhile."""
        if not self.props["Connected"]:
            raise bluez_error("Failed", "Not connected")

    def Disconnect(self, call: Call):
        # As bluetoothd's device_request_disconnect: a pending connect is given up (its Connect
        # fails) before the link is dropped, and a device that is not connected answers success.
        self.give_up_connect()
        if self.props["Connected"]:
            self.drop_connection()

    def drop_connection(self) -> None:
        """The link goes down (local Disconnect, remote disconnect, adapter power-off), in BlueZ's
        order. With Cache=always the GATT objects and their notify sessions stay (the sessions
        resume on the next link); with Cache=no they are removed."""
        if self.props["ServicesResolved"]:
            self.update(ServicesResolved=False)
        if self.battery is not None:
            self.fake.unexport_interface(self, self.battery)
            self.battery = None
        if self.fake.cache == "no":
            self.unexport_gatt()
        self.update(Connected=False)
        if self.peer is not None:
            self.peer.on_disconnected()

    def die_with_daemon(self) -> None:
        """bluetoothd dies: the link, Battery1 and the GATT objects and sessions end unsignalled,
        and a pending connect with them (its caller gets NoReply from the bus)."""
        self.give_up_connect()
        self._lose_link_unsignalled()
        self.unexport_gatt(signal=False)

    def _lose_link_unsignalled(self) -> None:
        self.link += 1
        self.props.update(Connected=False, ServicesResolved=False)
        self.battery = None
        if self.peer is not None:
            self.peer.on_disconnected()

    def unexport_gatt(self, signal: bool = True) -> None:
        for obj in reversed(self.gatt):
            if isinstance(obj, GattCharacteristic):
                obj.end_notify_sessions()
            self.fake.unexport(obj, signal)

    def forget(self, link_end_signalled: bool = True) -> None:
        """BlueZ drops the device object (RemoveDevice) with its GATT objects; it stays in range
        and can be found again. A link ends first, in BlueZ's order, or with
        `link_end_signalled=False` only with the object (no Connected change)."""
        self.give_up_connect()
        if self.props["Connected"] and link_end_signalled:
            self.drop_connection()
        elif self.props["Connected"]:
            self._lose_link_unsignalled()
        self.unexport_gatt()
        self.fake.unexport(self)
        self.props["RSSI"] = None


class GattService(BluezObject):
    INTERFACE = "org.bluez.GattService1"
    PROPERTIES = {"UUID": ("s", False), "Primary": ("b", False), "Device": ("o", False), "Includes": ("ao", False)}

    def __init__(self, fake, path: str, layout: Service, device_path: str):
        super().__init__(fake, path, UUID=normalize_uuid(layout.uuid), Primary=layout.primary,
                         Device=device_path, Includes=[])


class GattCharacteristic(BluezObject):
    INTERFACE = "org.bluez.GattCharacteristic1"
    PROPERTIES = {"UUID": ("s", False), "Service": ("o", False), "Value": ("ay", False),
                  "Notifying": ("b", False), "Flags": ("as", False), "MTU": ("q", False)}
    METHODS = {"ReadValue": ("a{sv}", "ay"), "WriteValue": ("aya{sv}", ""),
               "StartNotify": ("", ""), "StopNotify": ("", "")}

    def __init__(self, fake, path: str, layout: Char, service_path: str, device: Device):
        flags = list(layout.flags)
        super().__init__(fake, path, UUID=normalize_uuid(layout.uuid), Service=service_path, Value=bytes(layout.value),
                         Notifying=False if {"notify", "indicate"} & set(flags) else None, Flags=flags,
                         MTU=fake.mtu)
        self.device = device
        self.descriptors: list[GattDescriptor] = []
        self.notify_clients: set[str] = set()
        self.claimed = False  # in a service that a plugin of BlueZ claimed (exported read-only)

    @property
    def flags(self) -> list[str]:
        return self.props["Flags"]

    def ReadValue(self, call: Call):
        self.device.require_link()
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
        self.device.require_link()
        if self.claimed:
            raise bluez_error("NotPermitted", "Write not permitted")
        kind = options.get("type") or ("request" if "write" in self.flags else "command")
        if kind == "command":
            if "write-without-response" not in self.flags:
                raise bluez_error("NotSupported")
            if len(value) > self.props["MTU"] - 3:
                raise bluez_error("Failed", "Failed to initiate write")
        elif kind in ("request", "reliable"):
            if "write" not in self.flags:
                raise bluez_error("NotSupported")
            if len(value) > 512:  # the peer's answer to a longer (long) write, as BlueZ passes it on
                raise bluez_error("InvalidArguments", "Invalid Length")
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
        # Without a link BlueZ keeps the session and enables it on the next link.
        if self.device.props["Connected"] and not self.props["Notifying"]:
            self._notifying_changed(True)

    def link_up(self) -> None:
        """A new link: BlueZ registers the kept notify sessions again."""
        if self.notify_clients and not self.props["Notifying"]:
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
        """A notification from the peripheral; dropped (False) while nobody subscribed or the
        link is down."""
        if not self.notify_clients or not self.exported or not self.device.props["Connected"]:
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
        self.chrc = char

    def ReadValue(self, call: Call):
        self.chrc.device.require_link()
        return [self.props["Value"]]

    def WriteValue(self, call: Call):
        # BlueZ refuses writes of the CCCD: clients use StartNotify/StopNotify.
        raise bluez_error("NotPermitted", "Write not permitted")


class Battery(BluezObject):
    """org.bluez.Battery1 on a device object, as the battery plugin of a stock bluetoothd exposes
    the Battery Service it hides from GATT clients. Levels above 100 are refused, as BlueZ does:
    `Percentage` is absent until a valid level came, and an invalid one changes nothing."""
    INTERFACE = "org.bluez.Battery1"
    PROPERTIES = {"Percentage": ("y", False), "Source": ("s", False)}

    def __init__(self, fake, path: str):
        super().__init__(fake, path, Source="GATT Battery Service")

    def interfaces(self) -> dict[str, dict[str, Variant]]:
        return {self.INTERFACE: self.variants()}

    def set_level(self, value: bytes) -> None:
        if value and value[0] <= 100 and value[0] != self.props["Percentage"]:
            self.update(Percentage=value[0])

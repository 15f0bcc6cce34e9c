"""A fake BlueZ service that owns `org.bluez` on a private system bus.

It follows BlueZ's documented D-Bus API closely enough for our BLE layer and for bleak:

    /                                       org.freedesktop.DBus.ObjectManager
                                            org.restiva.FakeBluez.Control (tests only)
    /org/bluez/hciN                         org.bluez.Adapter1
    /org/bluez/hciN/dev_AA_BB_CC_DD_EE_FF   org.bluez.Device1
    .../serviceXXXX                         org.bluez.GattService1        (from the first link on)
    .../serviceXXXX/charYYYY                org.bluez.GattCharacteristic1 (from the first link on)
    .../serviceXXXX/charYYYY/descZZZZ       org.bluez.GattDescriptor1     (from the first link on)

The objects (one class per BlueZ interface) are in bluez_objects.py; this module owns the
tree, dispatches calls and is the test API. Every object also answers
org.freedesktop.DBus.Properties and Introspectable.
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

from dbus_fast import Message, MessageType, Variant
from dbus_fast import introspection as intr
from dbus_fast.aio import MessageBus
from dbus_fast.errors import DBusError

from fakes.bluez_objects import (ERRORS, INTROSPECTABLE, PROPERTIES, Adapter, BluezObject, Call, Device, Fault,
                                 GattCharacteristic, as_bytes, bluez_error, dbus_error, plain)
from fakes.gatt_profiles import (BATTERY_LEVEL, DEVICE_INFO_CHARS, MODELS, Service, headband_layout,
                                 layout_from_json, normalize_uuid)
from fakes.headband import Headband

BUS_NAME = "org.bluez"
CONTROL_INTERFACE = "org.restiva.FakeBluez.Control"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
NO_REPLY = "Message recipient disconnected from message bus without replying"


class FakeBluez:
    """The fake service on one bus connection. Every method runs on the bus's event loop."""

    # Methods that tests may call over the D-Bus control interface ("headband.<name>" reaches
    # the Headband of the device given as "device").
    CONTROL_API = ("add_adapter", "remove_adapter", "set_powered", "add_device", "add_headband",
                   "remove_device", "advertise", "disconnect_remote", "inject_fault", "clear_faults",
                   "notify", "read_value", "set_value", "set_battery", "set_device_info", "call_log",
                   "clear_call_log", "set_timing", "set_battery_plugin", "set_main_conf", "objects_summary",
                   "device_connected", "stop_daemon", "start_daemon", "reset")

    DEFAULT_TIMING = {"connect_delay": 0.0, "resolve_delay": 0.0, "advertise_interval": 0.0, "mtu": 517,
                      "reply_on_connected": True, "battery_delay": 0.0, "att_delay": 0.0}
    DEFAULT_MAIN_CONF = {"cache": "always", "export_claimed_services": "no"}

    def __init__(self, bus: MessageBus):
        self.bus = bus
        self.objects: dict[str, BluezObject] = {}
        self.adapters: dict[str, Adapter] = {}
        self.faults: list[Fault] = []
        self.calls: list[dict] = []
        # Calls whose answer is still to come, by (sender, serial): answered with NoReply when
        # the daemon stops, as dbus-daemon does when their recipient leaves the bus.
        self.unanswered: dict[tuple[str, int], Message] = {}
        self.daemon_running = True  # between stop_daemon and start_daemon, bluetoothd is dead
        self.battery_plugin = True
        self.set_main_conf(**self.DEFAULT_MAIN_CONF)
        self.set_timing(**self.DEFAULT_TIMING)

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

    def unexport(self, obj: BluezObject, signal: bool = True) -> None:
        if self.objects.pop(obj.path, None) is None:
            return
        obj.exported = False
        if signal:
            self.send_signal("/", OBJECT_MANAGER, "InterfacesRemoved", "oas", [obj.path, list(obj.interfaces())])

    def export_interface(self, owner: BluezObject, extra: BluezObject) -> None:
        """`extra` (one more interface at `owner`'s path, which owner serves) appears."""
        extra.exported = owner.exported
        if owner.exported:
            self.send_signal("/", OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}", [owner.path, extra.interfaces()])

    def unexport_interface(self, owner: BluezObject, extra: BluezObject) -> None:
        if extra.exported:
            extra.exported = False
            self.send_signal("/", OBJECT_MANAGER, "InterfacesRemoved", "oas", [owner.path, [extra.INTERFACE]])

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
        if not self.daemon_running:
            # A call that reached the dead daemon's queue: nothing handles it, the bus answers.
            return dbus_error("NoReply", NO_REPLY)._as_message(msg)
        self.calls.append({"sender": msg.sender, "path": msg.path, "interface": msg.interface,
                           "member": msg.member, "args": plain(msg.body)})
        fault = next((f for f in self.faults if f.applies(msg)), None)
        if fault is not None:
            if fault.then_stop:
                reply = self._reply(msg)
                if isinstance(reply, Message):
                    self.bus.send(reply)
                asyncio.get_running_loop().create_task(self.stop_daemon())
                return True
            if fault.delay or fault.no_reply:
                self._answer_later(msg, self._faulty_reply(msg, fault))
                return True
            if fault.error:
                return Message.new_error(msg, *_error_parts(fault))
        return self._reply(msg)

    def _answer_later(self, msg: Message, reply, handler=None) -> None:
        """Sends the answer that the awaitable `reply` gives (none: no answer) unless the daemon
        has stopped meanwhile; `reply` (and the `handler` coroutine it awaits) never begin when
        the daemon stopped first."""
        key = (msg.sender, msg.serial)
        self.unanswered[key] = msg

        async def answer() -> None:
            if key not in self.unanswered:  # the daemon died before the handler began
                for coroutine in (reply, handler):
                    if inspect.iscoroutine(coroutine):
                        coroutine.close()
                return
            message = await reply
            if self.unanswered.pop(key, None) is not None and message is not None:
                self.bus.send(message)
        asyncio.get_running_loop().create_task(answer())

    async def _faulty_reply(self, msg: Message, fault: Fault) -> Message | None:
        await asyncio.sleep(fault.delay)
        if fault.no_reply:
            await asyncio.Future()  # never answered; the daemon's end answers it
        if fault.error:
            return Message.new_error(msg, *_error_parts(fault))
        signature, result = self._dispatch_or_error(msg)
        return await self._answer(msg, signature, result)

    def _reply(self, msg: Message):
        """The reply to a call (a Message), or True when an asynchronous handler will send it."""
        signature, result = self._dispatch_or_error(msg)
        if isinstance(result, DBusError):
            return result._as_message(msg)
        if inspect.isawaitable(result):
            self._answer_later(msg, self._answer(msg, signature, result), result)
            return True
        return Message.new_method_return(msg, signature, result or [])

    def _dispatch_or_error(self, msg: Message):
        """(out signature, body, awaitable or DBusError) of a call."""
        try:
            return self._dispatch(msg)
        except DBusError as e:
            return "", e

    @staticmethod
    async def _answer(msg: Message, signature: str, result) -> Message:
        """The answer to a call from its handler's result (a body, an awaitable or DBusError)."""
        try:
            if isinstance(result, DBusError):
                raise result
            body = await result if inspect.isawaitable(result) else result
            return Message.new_method_return(msg, signature, body or [])
        except DBusError as e:
            return e._as_message(msg)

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
            target = obj.interface_object(args[0])
            if target is None:
                raise dbus_error("InvalidArgs", f"No such interface '{args[0]}'")
            return "a{sv}", [target.variants()]
        if member not in ("Get", "Set") or msg.signature != ("ss" if member == "Get" else "ssv"):
            raise dbus_error("UnknownMethod", f"Method \"{member}\" doesn't exist")
        interface, name = args[0], args[1]
        target = obj.interface_object(interface)
        if target is None:
            raise dbus_error("InvalidArgs", f"No such interface '{interface}'")
        obj = target
        if name not in obj.PROPERTIES:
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
            battery = obj.interface_object("org.bluez.Battery1")
            if battery is not None and battery is not obj:
                node.interfaces.append(battery.introspection())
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
            if inspect.isawaitable(result):
                asyncio.get_running_loop().create_task(self._control_later(msg, result))
                return True
            return Message.new_method_return(msg, "s", [json.dumps(result, default=_json_default)])
        except Exception as e:  # the test gets the reason
            return Message.new_error(msg, "org.restiva.FakeBluez.Error.Failed", f"{type(e).__name__}: {e}")

    async def _control_later(self, msg: Message, pending) -> None:
        try:
            reply = Message.new_method_return(msg, "s", [json.dumps(await pending, default=_json_default)])
        except Exception as e:
            reply = Message.new_error(msg, "org.restiva.FakeBluez.Error.Failed", f"{type(e).__name__}: {e}")
        self.bus.send(reply)

    # ---- test API ----------------------------------------------------------------------

    def reset(self, adapters: list[str] = ("hci0",)) -> None:
        """Back to a fresh fake with `adapters` powered: everything else removed, faults, call
        log and timing reset (for a bus shared by several tests)."""
        for name in list(self.adapters):
            self.remove_adapter(name)
        self.faults.clear()
        self.calls.clear()
        self.battery_plugin = True
        self.set_main_conf(**self.DEFAULT_MAIN_CONF)
        self.set_timing(**self.DEFAULT_TIMING)
        for name in adapters:
            self.add_adapter(name)

    def set_timing(self, connect_delay: float | None = None, resolve_delay: float | None = None,
                   advertise_interval: float | None = None, mtu: int | None = None,
                   reply_on_connected: bool | None = None, battery_delay: float | None = None,
                   att_delay: float | None = None) -> None:
        """Delays of Connect (before Connected, before the services), re-advertising period while
        discovering (0: each device advertises once per change), the ATT MTU of later links (the
        characteristics' `MTU`), whether Connect is answered once the link is up rather than once
        the services are resolved, the delay after the services are resolved before the battery
        plugin registers Battery1, and the delay from Connected to the ATT channel being up (Connect
        is answered no earlier; a second Connect meanwhile gets InProgress). reply_on_connected
        is True by default, as a stock bluetoothd answers; False answers once the services are
        resolved."""
        if connect_delay is not None:
            self.connect_delay = connect_delay
        if resolve_delay is not None:
            self.resolve_delay = resolve_delay
        if advertise_interval is not None:
            self.advertise_interval = advertise_interval
        if mtu is not None:
            self.mtu = mtu
        if reply_on_connected is not None:
            self.reply_on_connected = reply_on_connected
        if battery_delay is not None:
            self.battery_delay = battery_delay
        if att_delay is not None:
            self.att_delay = att_delay

    def set_battery_plugin(self, enabled: bool) -> None:
        """Whether links made from now on have BlueZ's battery plugin (a stock bluetoothd, the
        default): it hides the Battery Service 0x180F from GATT clients and exposes
        org.bluez.Battery1 on the device object instead. Disabled stands for `bluetoothd -P
        battery`, where 0x180F stays plain GATT."""
        self.battery_plugin = enabled

    def set_main_conf(self, cache: str | None = None, export_claimed_services: str | None = None) -> None:
        """Options of BlueZ's main.conf, for the links made from now on. `cache`: "always" (the
        default: GATT objects and notify sessions stay after a disconnect) or "no" (they are
        removed with the link). `export_claimed_services`: "no" (5.66's way and the default: the
        Battery Service the battery plugin claims is hidden) or "read-only" (5.80's default: it
        stays visible beside Battery1; reads and notifications work, writes are refused)."""
        if cache is not None:
            if cache not in ("always", "no"):
                raise ValueError(f"Cache={cache!r} is not modelled")
            self.cache = cache
        if export_claimed_services is not None:
            if export_claimed_services not in ("no", "read-only"):
                raise ValueError(f"ExportClaimedServices={export_claimed_services!r} is not modelled")
            self.export_claimed_services = export_claimed_services

    async def stop_daemon(self) -> None:
        """bluetoothd dies: org.bluez loses its owner (NameOwnerChanged is the only sign) and every
        link, scan and notify session dies with it, without a signal. Every call still waiting
        for its answer gets NoReply at once (what dbus-daemon sends when the recipient leaves
        the bus), and none is answered later. The fake stays on the bus under its unique name
        (tests still reach the control interface) until `start_daemon`."""
        unanswered, self.unanswered = self.unanswered, {}
        self.daemon_running = False
        for adapter in self.adapters.values():
            adapter.sessions.clear()
            adapter.filters.clear()
            adapter.props["Discovering"] = False
            for device in adapter.devices.values():
                device.die_with_daemon()
        await self.bus.release_name(BUS_NAME)
        for msg in unanswered.values():
            self.bus.send(dbus_error("NoReply", NO_REPLY)._as_message(msg))

    async def start_daemon(self) -> None:
        """bluetoothd starts again and takes org.bluez; adapters and devices are there as before,
        GATT objects come back with the next link."""
        self.daemon_running = True
        await self.bus.request_name(BUS_NAME)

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
            device.forget()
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

    def remove_device(self, path: str, link_end_signalled: bool = True) -> None:
        """The device object goes (RemoveDevice, or BlueZ dropping a device out of range). A link
        it had ends first, signalled; with link_end_signalled=False the removal is the only sign
        of the link's end, as a client must also expect."""
        device = self.device(path)
        device.forget(link_end_signalled)
        del device.adapter.devices[path]

    def advertise(self, path: str, rssi: int | None = None) -> None:
        self.device(path).advertise(rssi)

    def disconnect_remote(self, path: str) -> None:
        """The peripheral ends the link (or walks out of range)."""
        device = self.device(path)
        if device.props["Connected"]:
            device.drop_connection()

    def inject_fault(self, member: str, path: str = "*", error: str | None = None, message: str | None = None,
                     delay: float = 0.0, no_reply: bool = False, count: int = 1, after: int = 0,
                     then_stop: bool = False) -> None:
        """After `after` calls that pass, the next `count` calls (-1: all) of `member` on `path`
        ("*": any) fail with BlueZ error `error` (short or full name), are answered late by
        `delay` s, or never (`no_reply`); with `then_stop`, bluetoothd dies right after it has
        answered (its NameOwnerChanged follows the answer)."""
        self.faults.append(Fault(member, path, error and bluez_error(error, message).type, message, delay,
                                 no_reply, count, after, then_stop))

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
        """New battery level: stored, and notified to the battery plugin (which updates Battery1)
        and to GATT subscribers (where the Battery Service is visible)."""
        self.set_value(device, BATTERY_LEVEL, bytes([level]))
        battery = self.device(device).battery
        if battery is not None:
            battery.set_level(bytes([level]))
        self.notify(device, BATTERY_LEVEL, bytes([level]))

    def set_device_info(self, device: str, **strings: str) -> None:
        """Device Information strings by key (manufacturer, model, serial, hardware, firmware);
        a value may be a str or raw bytes as hex with the prefix "hex:"."""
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

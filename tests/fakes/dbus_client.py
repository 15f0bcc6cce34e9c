"""A bare D-Bus client for tests of the fake: calls, error names and the signals it sees."""
from __future__ import annotations

import asyncio

from dbus_fast import Message, MessageType, Variant
from dbus_fast.aio import MessageBus

SIGNAL_RULES = (
    "type='signal',interface='org.freedesktop.DBus.ObjectManager'",
    "type='signal',interface='org.freedesktop.DBus.Properties'",
)


class Client:
    def __init__(self, bus: MessageBus):
        self.bus = bus
        self.signals: list[Message] = []
        self._changed = asyncio.Event()

    @classmethod
    async def connect(cls, address: str) -> "Client":
        client = cls(await MessageBus(bus_address=address).connect())
        client.bus.add_message_handler(client._on_message)
        for rule in SIGNAL_RULES:
            await client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "AddMatch", "s", [rule])
        return client

    def _on_message(self, msg: Message):
        if msg.message_type == MessageType.SIGNAL and msg.sender != "org.freedesktop.DBus":
            self.signals.append(msg)
            self._changed.set()

    async def call(self, destination: str, path: str, interface: str, member: str, signature: str = "",
                   body: list | None = None) -> Message:
        return await self.bus.call(Message(destination=destination, path=path, interface=interface,
                                           member=member, signature=signature, body=body or []))

    async def bluez(self, path: str, interface: str, member: str, signature: str = "", body: list | None = None):
        """Calls org.bluez; returns the reply body, or the error name (str) for an error."""
        reply = await self.call("org.bluez", path, interface, member, signature, body)
        return reply.error_name if reply.message_type == MessageType.ERROR else reply.body

    async def set_property(self, path: str, interface: str, name: str, signature: str, value):
        return await self.bluez(path, "org.freedesktop.DBus.Properties", "Set", "ssv",
                                [interface, name, Variant(signature, value)])

    async def wait_for(self, predicate, timeout: float = 5.0) -> Message:
        """The first signal seen so far, or arriving within `timeout`, that satisfies `predicate`."""
        async def scan():
            while True:
                for msg in self.signals:
                    if predicate(msg):
                        return msg
                self._changed.clear()
                await self._changed.wait()
        return await asyncio.wait_for(scan(), timeout)

    def events(self, path_prefix: str = "/org/bluez") -> list[tuple]:
        """The signals as comparable tuples: ("added"/"removed", path) or ("changed", path, {name: value})."""
        out = []
        for msg in self.signals:
            if msg.member == "InterfacesAdded" and msg.body[0].startswith(path_prefix):
                out.append(("added", msg.body[0]))
            elif msg.member == "InterfacesRemoved" and msg.body[0].startswith(path_prefix):
                out.append(("removed", msg.body[0]))
            elif msg.member == "PropertiesChanged" and msg.path.startswith(path_prefix):
                changed = {k: v.value for k, v in msg.body[1].items()}
                changed.update({k: None for k in msg.body[2]})
                out.append(("changed", msg.path, changed))
        return out

    def disconnect(self) -> None:
        self.bus.disconnect()

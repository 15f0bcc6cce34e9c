"""The app side of a link to a simulated headband over the fake BlueZ, written with protoc's
classes and frames.py only: connect, subscribe, write framed requests, read framed replies."""
from __future__ import annotations

import asyncio

from dbus_fast import Variant

from fakes.dbus_client import Client
from fakes.frames import APP, FrameReader, build_frame
from fakes.gatt_profiles import notify_char_uuid, write_char_uuid
from support.nocturne_pb import load

pb = load()
CHAR = "org.bluez.GattCharacteristic1"


class HeadbandLink:
    def __init__(self, client: Client, device: str, model: str):
        self.client = client
        self.device = device
        self.model = model
        self.write_path = self.notify_path = ""
        self.reader = FrameReader()
        self.chunks: list[bytes] = []

    @classmethod
    async def open(cls, address: str, device: str, model: str = "nocturne") -> "HeadbandLink":
        link = cls(await Client.connect(address), device, model)
        assert await link.client.bluez(device, "org.bluez.Device1", "Connect") == []
        # A stock BlueZ answers Connect before the services are resolved.
        resolved = await link.client.bluez(device, "org.freedesktop.DBus.Properties", "Get", "ss",
                                           ["org.bluez.Device1", "ServicesResolved"])
        if resolved != [Variant("b", True)]:
            await link.client.wait_for(lambda m: m.path == device and m.member == "PropertiesChanged"
                                       and m.body[1].get("ServicesResolved") == Variant("b", True))
        reply = await link.client.call("org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
        for path, ifaces in reply.body[0].items():
            if path.startswith(device) and CHAR in ifaces:
                uuid = ifaces[CHAR]["UUID"].value
                if uuid == write_char_uuid(model):
                    link.write_path = path
                elif uuid == notify_char_uuid(model):
                    link.notify_path = path
        assert await link.client.bluez(link.notify_path, CHAR, "StartNotify") == []
        return link

    async def write(self, data: bytes, chunk: int = 514, write_type: str = "command") -> None:
        for offset in range(0, len(data), chunk):
            result = await self.client.bluez(self.write_path, CHAR, "WriteValue", "aya{sv}",
                                             [data[offset:offset + chunk], {"type": Variant("s", write_type)}])
            assert result == [], result

    async def send(self, message, destination: int, project_id: int = 2, **write_options) -> None:
        await self.write(build_frame(message.SerializeToString(), project_id, APP, destination), **write_options)

    async def frames(self, count: int, timeout: float = 3.0) -> list:
        """The next `count` frames notified by the headband (fewer when `timeout` runs out)."""
        frames = []
        deadline = asyncio.get_running_loop().time() + timeout
        while len(frames) < count:
            chunk = await self._next_chunk(deadline)
            if chunk is None:
                break
            self.chunks.append(chunk)
            frames.extend(self.reader.feed(chunk))
        return frames

    async def _next_chunk(self, deadline: float) -> bytes | None:
        def is_value(m):
            return m.path == self.notify_path and m.member == "PropertiesChanged" and "Value" in m.body[1]
        remaining = deadline - asyncio.get_running_loop().time()
        if remaining <= 0:
            return None
        try:
            msg = await self.client.wait_for(is_value, remaining)
        except asyncio.TimeoutError:
            return None
        self.client.signals.remove(msg)
        return bytes(msg.body[1]["Value"].value)

#!/usr/bin/env python3
# Test server of ours (not a reference implementation), written from the published texts:
# RFC 6455 for websocket framing and the opening handshake, the HTTP/1.1 Upgrade mechanism
# for a plain upgrade, and the smux frame format (version 1: ver, cmd, len LE16, sid LE32;
# SYN=0 FIN=1 PSH=2 NOP=3) for streams multiplexed over a websocket.
#
#   ws_server.py PORT upgrade   HTTP upgrade; then the bytes of the stream are echoed
#   ws_server.py PORT ws-smux   websocket; its binary payload is an smux session whose
#                               streams are echoed (FIN answered with FIN)
# With --banner TEXT, every connection (upgrade) or stream (ws-smux) first receives TEXT.
# Prints "ready" once listening.
import asyncio
import base64
import hashlib
import os
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return lines[0], headers


def upgrade_ok(request, headers):
    return (request.startswith("GET ") and headers.get("upgrade", "").lower() == "websocket"
            and "upgrade" in [t.strip().lower() for t in headers.get("connection", "").split(",")])


async def refuse(writer):
    writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    await writer.drain()
    writer.close()


async def serve_upgrade(reader, writer, banner):
    request, headers = await read_head(reader)
    if not upgrade_ok(request, headers) or "sec-websocket-key" in headers:
        return await refuse(writer)
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
    if banner:
        writer.write(banner)
    while True:
        data = await reader.read(65536)
        if not data:
            break
        writer.write(data)
        await writer.drain()
    writer.close()


class WsReader:
    """Reassembles the payload of a client's (masked) data frames."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    async def payload(self):
        while True:
            b0, b1 = await self.reader.readexactly(2)
            op, n = b0 & 0x0F, b1 & 0x7F
            if not b1 & 0x80:
                raise ValueError("client frame not masked")
            if n == 126:
                n = struct.unpack(">H", await self.reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", await self.reader.readexactly(8))[0]
            key = await self.reader.readexactly(4)
            data = bytearray(await self.reader.readexactly(n))
            for i in range(n):
                data[i] ^= key[i & 3]
            if op == 0x8:
                self.writer.write(b"\x88\x02\x03\xe8")
                return b""
            if op == 0x9:
                self.writer.write(bytes([0x8A, len(data)]) + data)
                continue
            if op in (0x0, 0x1, 0x2):
                return bytes(data)


def ws_frame(data):
    n = len(data)
    if n < 126:
        return bytes([0x82, n]) + data
    if n < 65536:
        return bytes([0x82, 126]) + struct.pack(">H", n) + data
    return bytes([0x82, 127]) + struct.pack(">Q", n) + data


def smux(cmd, sid, data=b""):
    return struct.pack("<BBHI", 1, cmd, len(data), sid) + data


async def serve_ws_smux(reader, writer, banner):
    request, headers = await read_head(reader)
    key = headers.get("sec-websocket-key")
    if not upgrade_ok(request, headers) or not key or headers.get("sec-websocket-version") != "13":
        return await refuse(writer)
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
    ws = WsReader(reader, writer)
    buf = b""
    open_streams = set()
    while True:
        data = await ws.payload()
        if not data:
            break
        buf += data
        while len(buf) >= 8:
            ver, cmd, n, sid = struct.unpack("<BBHI", buf[:8])
            if ver != 1 or len(buf) < 8 + n:
                if ver != 1:
                    raise ValueError("smux version %d" % ver)
                break
            body, buf = buf[8:8 + n], buf[8 + n:]
            if cmd == 0:
                open_streams.add(sid)
                if banner:
                    writer.write(ws_frame(smux(2, sid, banner)))
            elif cmd == 2 and sid in open_streams:
                writer.write(ws_frame(smux(2, sid, body)))
            elif cmd == 1 and sid in open_streams:
                open_streams.discard(sid)
                writer.write(ws_frame(smux(1, sid)))
        await writer.drain()
    writer.close()


async def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    banner = sys.argv[4].encode() if len(sys.argv) > 4 and sys.argv[3] == "--banner" else b""
    handler = serve_upgrade if mode == "upgrade" else serve_ws_smux

    async def conn(reader, writer):
        try:
            await handler(reader, writer, banner)
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            writer.close()

    server = await asyncio.start_server(conn, "127.0.0.1", port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())

#!/usr/bin/env python3
"""Datagram loss through a SOCKS5 UDP relay while other associations are live.

usage: udpassoc.py SOCKS_PORT DNS_PORT ASSOCIATIONS COUNT RATE
Opens ASSOCIATIONS-1 idle associations (TCP connections that announce ports nobody sends
from), then one more for a real UDP socket, and sends COUNT DNS queries for test.korvel
through it at RATE per second, reading answers as they come; after the last query it waits
one more second for stragglers. Prints: sent=... answered=... lost_pct=...
"""
import selectors
import socket
import struct
import sys
import time

socks_port, dns_port = int(sys.argv[1]), int(sys.argv[2])
assocs, count, rate = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
QUESTION = b"\x04test\x06korvel\x00\x00\x01\x00\x01"
HEADER = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dns_port)


def associate(port):
    c = socket.create_connection(("127.0.0.1", socks_port), timeout=10)
    c.sendall(b"\x05\x01\x00")
    assert c.recv(2) == b"\x05\x00"
    c.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    reply = c.recv(10)
    assert reply[:2] == b"\x05\x00", reply
    return c, struct.unpack(">H", reply[8:10])[0]


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
mine = udp.getsockname()[1]
controls = []
port = 1
for _ in range(assocs - 1):
    if port == mine:
        port += 1
    controls.append(associate(port)[0])
    port += 1
c, relay = associate(mine)
controls.append(c)
udp.connect(("127.0.0.1", relay))
udp.setblocking(False)
sel = selectors.DefaultSelector()
sel.register(udp, selectors.EVENT_READ)

answered = set()


def drain():
    while True:
        try:
            data = udp.recv(4096)
        except (BlockingIOError, ConnectionRefusedError):
            return
        if len(data) >= 12:
            answered.add(struct.unpack(">H", data[10:12])[0])


start = time.time()
for i in range(count):
    due = start + i / rate
    while True:
        now = time.time()
        if now >= due:
            break
        if sel.select(due - now):
            drain()
    udp.send(HEADER + struct.pack(">HHHHHH", i & 0xFFFF, 0x0100, 1, 0, 0, 0) + QUESTION)
    if i % 16 == 0:
        drain()
end = time.time() + 1.0
while time.time() < end and len(answered) < count:
    if sel.select(0.05):
        drain()
for c in controls:
    c.close()
print("sent=%d answered=%d lost_pct=%.1f" % (count, len(answered), 100.0 * (count - len(answered)) / count))

#!/usr/bin/env python3
"""DNS-over-UDP load client: N sockets, each with one query outstanding.

usage: udpload.py TARGET_PORT N SECONDS [SOCKS_PORT]
Every socket asks test.korvel (A) of 127.0.0.1:TARGET_PORT and asks again when answered; a
query unanswered for 0.5 s is counted lost and sent again. With SOCKS_PORT, every socket
first gets its own SOCKS5 UDP association on 127.0.0.1:SOCKS_PORT (no authentication) and
sends through it. Prints: qps=... p50_ms=... p99_ms=... lost=...
"""
import selectors
import socket
import struct
import sys
import time

port, n, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks_port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
QUESTION = b"\x04test\x06korvel\x00\x00\x01\x00\x01"
SOCKS_HEADER = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)


def query(i):
    return struct.pack(">HHHHHH", i & 0xFFFF, 0x0100, 1, 0, 0, 0) + QUESTION


sel = selectors.DefaultSelector()
socks, controls = [], []
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    if socks_port:
        c = socket.create_connection(("127.0.0.1", socks_port), timeout=5)
        c.sendall(b"\x05\x01\x00")
        assert c.recv(2) == b"\x05\x00"
        c.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") +
                  struct.pack(">H", s.getsockname()[1]))
        reply = c.recv(10)
        assert reply[:2] == b"\x05\x00", reply
        s.connect(("127.0.0.1", struct.unpack(">H", reply[8:10])[0]))
        controls.append(c)
    else:
        s.connect(("127.0.0.1", port))
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, i)
    socks.append(s)

prefix = SOCKS_HEADER if socks_port else b""
sent = {}
for i, s in enumerate(socks):
    s.send(prefix + query(i))
    sent[i] = time.time()
done, lost, lat = 0, 0, []
end = time.time() + secs
while time.time() < end:
    events = sel.select(0.2)
    now = time.time()
    for key, _ in events:
        s, i = key.fileobj, key.data
        try:
            s.recv(4096)
        except (BlockingIOError, ConnectionRefusedError):
            continue
        lat.append(now - sent[i])
        done += 1
        s.send(prefix + query(i))
        sent[i] = now
    for i, s in enumerate(socks):
        if now - sent[i] > 0.5:
            lost += 1
            s.send(prefix + query(i))
            sent[i] = now
lat.sort()
if not lat:
    print("qps=0 p50_ms=0 p99_ms=0 lost=%d" % lost)
else:
    print("qps=%d p50_ms=%.3f p99_ms=%.3f lost=%d" %
          (done / secs, lat[len(lat) // 2] * 1e3, lat[int(len(lat) * 0.99)] * 1e3, lost))

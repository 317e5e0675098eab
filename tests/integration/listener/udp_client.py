#!/usr/bin/env python3
"""SOCKS5 UDP ASSOCIATE client used by the listener tests.

usage: udp_client.py PROXY_PORT DNS_PORT [USER PASS]
With TLS_CA set (a certificate file), the control connection speaks TLS and the proxy's
certificate must be valid for 127.0.0.1 under that authority. Associates, sends one datagram from a socket that holds no association (it must be
dropped), then asks test.korvel through the association and prints the answer's address
(with PRINT_RCODE set: "rcode=N", the answer's response code, instead).
Exit status 0 when the associated query was answered and the stray one was not.
"""
import os
import socket
import ssl
import struct
import sys

proxy_port, dns_port = int(sys.argv[1]), int(sys.argv[2])
user = sys.argv[3].encode() if len(sys.argv) > 3 else None
password = sys.argv[4].encode() if len(sys.argv) > 4 else None


def query(qid):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in b"test.korvel".split(b"."):
        q += bytes([len(label)]) + label
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def socks_udp(payload):
    return b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dns_port) + payload


tcp = socket.create_connection(("127.0.0.1", proxy_port), timeout=5)
if os.environ.get("TLS_CA"):
    ctx = ssl.create_default_context(cafile=os.environ["TLS_CA"])
    tcp = ctx.wrap_socket(tcp, server_hostname="127.0.0.1")
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
udp.settimeout(5)
if user is not None:
    tcp.sendall(b"\x05\x01\x02")
    assert tcp.recv(2) == b"\x05\x02"
    tcp.sendall(b"\x01" + bytes([len(user)]) + user + bytes([len(password)]) + password)
    status = tcp.recv(2)
    if status != b"\x01\x00":
        print("auth refused")
        sys.exit(3)
else:
    tcp.sendall(b"\x05\x01\x00")
    assert tcp.recv(2) == b"\x05\x00"
# Announce the port we will send from.
tcp.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", udp.getsockname()[1]))
reply = tcp.recv(10)
assert reply[:2] == b"\x05\x00", reply
relay_port = struct.unpack(">H", reply[8:10])[0]

stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
stray.bind(("127.0.0.1", 0))
stray.settimeout(0.5)
stray.sendto(socks_udp(query(0x1111)), ("127.0.0.1", relay_port))

udp.sendto(socks_udp(query(0x2222)), ("127.0.0.1", relay_port))
data, _ = udp.recvfrom(65536)
assert data[:3] == b"\x00\x00\x00" and data[3] == 1, data[:10]
dns = data[10:]
assert struct.unpack(">H", dns[:2])[0] == 0x2222
if os.environ.get("PRINT_RCODE"):
    print("rcode=%d" % (struct.unpack(">H", dns[2:4])[0] & 0xF))
else:
    print(socket.inet_ntoa(dns[-4:]))
# The stray datagram was read by the relay before ours (one socket, in order): any answer
# to it would already be queued.
stray.setblocking(False)
try:
    stray.recvfrom(65536)
    print("stray answered")
    sys.exit(2)
except BlockingIOError:
    pass
tcp.close()

#!/usr/bin/python3
# korvel's own Shadowsocks 2022 test server (no packaged server speaks 2022). Written for the
# tests from the published protocol texts (the 2022 edition's TCP and UDP formats, identity
# headers, and UDP over TCP versions 1 and 2), not from korvel's C++ code. Crypto comes from
# python3-cryptography (AES-GCM, ChaCha20-Poly1305, AES-ECB), python3-nacl (XChaCha20-Poly1305)
# and b3sum (BLAKE3).
#
#   ss2022_server.py serve --method M --psk B64 [--ipsk B64] [--log FILE] [--port N]
#                          [--stale-response] [--wrong-salt]
#       Serves TCP and UDP on one loopback port, printed as "PORT <n>" on standard output.
#       Every accepted connection and every datagram is logged ("tcp", "udp", "refused ...",
#       "answered udp" once a datagram answer is sent).
#   ss2022_server.py vector --method M --psk B64 [--ipsk B64] --salt HEX --time T
#                           --padding N --dst HEX --payload HEX
#       Prints the request a client makes from these inputs (hex), for the unit tests.

import argparse
import base64
import os
import socket
import struct
import subprocess
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
import nacl.bindings

SESSION = "shadowsocks 2022 session subkey"
IDENTITY = "shadowsocks 2022 identity subkey"
MAGIC_V1 = b"sp.udp-over-tcp.arpa"
MAGIC_V2 = b"sp.v2.udp-over-tcp.arpa"
KEYLEN = {"2022-blake3-aes-128-gcm": 16, "2022-blake3-aes-256-gcm": 32,
          "2022-blake3-chacha20-poly1305": 32}


def b3_derive(context, material, n):
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names", "-l", str(n)],
                         input=material, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def b3_hash(data, n):
    out = subprocess.run(["b3sum", "--no-names", "-l", str(n)], input=data,
                         capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def aead(method, key):
    return ChaCha20Poly1305(key) if "chacha" in method else AESGCM(key)


def ecb(key, block, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(block) + op.finalize()


class Nonce:
    def __init__(self):
        self.n = 0

    def next(self):
        v = self.n.to_bytes(12, "little")
        self.n += 1
        return v


def socks_addr_len(b):
    if not b:
        return 0
    if b[0] == 1:
        n = 7
    elif b[0] == 4:
        n = 19
    elif b[0] == 3:
        if len(b) < 2:
            return 0
        n = 2 + b[1] + 2
    else:
        raise ValueError("address type")
    return n if len(b) >= n else 0


def parse_addr(b):
    if b[0] == 1:
        return socket.inet_ntop(socket.AF_INET, b[1:5]), struct.unpack(">H", b[5:7])[0], 7
    if b[0] == 4:
        return socket.inet_ntop(socket.AF_INET6, b[1:17]), struct.unpack(">H", b[17:19])[0], 19
    n = b[1]
    return b[2:2 + n].decode(), struct.unpack(">H", b[2 + n:4 + n])[0], 4 + n


def encode_addr(host, port):
    try:
        return b"\x01" + socket.inet_pton(socket.AF_INET, host) + struct.pack(">H", port)
    except OSError:
        return b"\x04" + socket.inet_pton(socket.AF_INET6, host) + struct.pack(">H", port)


def request_bytes(method, psks, salt, ts, padding, dst, payload):
    """The client request: salt, identity headers, fixed header, variable header."""
    klen = KEYLEN[method]
    out = salt
    for i in range(len(psks) - 1):
        sub = b3_derive(IDENTITY, psks[i] + salt, klen)
        out += ecb(sub, b3_hash(psks[i + 1], 16), True)
    key = b3_derive(SESSION, psks[-1] + salt, klen)
    a, n = aead(method, key), Nonce()
    var = dst + struct.pack(">H", padding) + b"\x00" * padding + payload
    fixed = b"\x00" + struct.pack(">Q", ts) + struct.pack(">H", len(var))
    out += a.encrypt(n.next(), fixed, None)
    out += a.encrypt(n.next(), var, None)
    return out


class Server:
    def __init__(self, args):
        self.method = args.method
        self.klen = KEYLEN[self.method]
        self.upsk = base64.b64decode(args.psk)
        self.ipsk = base64.b64decode(args.ipsk) if args.ipsk else None
        self.stale = args.stale_response
        self.wrong_salt = args.wrong_salt
        self.seen = set()
        self.lock = threading.Lock()
        self.logf = open(args.log, "a", buffering=1) if args.log else None
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", args.port))
        self.port = self.tcp.getsockname()[1]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", self.port))
        self.tcp.listen(64)
        self.sessions = {}

    def log(self, text):
        if self.logf:
            with self.lock:
                self.logf.write(text + "\n")

    def now(self):
        return int(time.time()) - (60 if self.stale else 0)

    # ---- TCP ----

    def read_exact(self, s, n, buf):
        while len(buf) < n:
            d = s.recv(65536)
            if not d:
                raise EOFError
            buf += d
        return buf[:n], buf[n:]

    def serve_tcp(self, c):
        try:
            self.log("tcp")
            buf = b""
            salt, buf = self.read_exact(c, self.klen, buf)
            with self.lock:
                if salt in self.seen:
                    self.log("refused replayed salt")
                    return
                self.seen.add(salt)
            if self.ipsk:
                eih, buf = self.read_exact(c, 16, buf)
                sub = b3_derive(IDENTITY, self.ipsk + salt, self.klen)
                if ecb(sub, eih, False) != b3_hash(self.upsk, 16):
                    self.log("refused unknown identity")
                    return
            key = b3_derive(SESSION, self.upsk + salt, self.klen)
            a, rn = aead(self.method, key), Nonce()
            fixed, buf = self.read_exact(c, 11 + 16, buf)
            fixed = a.decrypt(rn.next(), fixed, None)
            typ, ts, vlen = fixed[0], struct.unpack(">Q", fixed[1:9])[0], struct.unpack(">H", fixed[9:11])[0]
            if typ != 0 or abs(int(time.time()) - ts) > 30:
                self.log("refused stale or bad header")
                return
            var, buf = self.read_exact(c, vlen + 16, buf)
            var = a.decrypt(rn.next(), var, None)
            host, port, used = parse_addr(var)
            plen = struct.unpack(">H", var[used:used + 2])[0]
            initial = var[used + 2 + plen:]
            if not initial and plen == 0:
                self.log("refused header without payload or padding")
                return
            self.log("tcp to %s:%d" % (host, port))
            rsalt = os.urandom(self.klen)
            wkey = b3_derive(SESSION, self.upsk + rsalt, self.klen)
            w, wn = aead(self.method, wkey), Nonce()
            wlock = threading.Lock()
            first = [True]

            def send(data):
                with wlock:
                    out = b""
                    if first[0]:
                        first[0] = False
                        chunk, data = data[:0xFFFF], data[0xFFFF:]
                        echo = os.urandom(self.klen) if self.wrong_salt else salt
                        hdr = b"\x01" + struct.pack(">Q", self.now()) + echo + struct.pack(">H", len(chunk))
                        out += rsalt + w.encrypt(wn.next(), hdr, None) + w.encrypt(wn.next(), chunk, None)
                    while data:
                        chunk, data = data[:0xFFFF], data[0xFFFF:]
                        out += w.encrypt(wn.next(), struct.pack(">H", len(chunk)), None)
                        out += w.encrypt(wn.next(), chunk, None)
                    c.sendall(out)

            def chunks():
                nonlocal buf
                if initial:
                    yield initial
                while True:
                    try:
                        ln, buf = self.read_exact(c, 18, buf)
                    except EOFError:
                        return
                    n = struct.unpack(">H", a.decrypt(rn.next(), ln, None))[0]
                    body, buf = self.read_exact(c, n + 16, buf)
                    yield a.decrypt(rn.next(), body, None)

            if host.encode() in (MAGIC_V1, MAGIC_V2):
                self.uot(host.encode() == MAGIC_V2, chunks(), send)
                return
            r = socket.create_connection((host, port))
            send(b"")  # the response header goes at once (an empty first chunk)

            def back():
                try:
                    while True:
                        d = r.recv(65536)
                        if not d:
                            break
                        send(d)
                finally:
                    try:
                        c.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass

            t = threading.Thread(target=back, daemon=True)
            t.start()
            for d in chunks():
                r.sendall(d)
            r.shutdown(socket.SHUT_WR)
            t.join()
        except (EOFError, OSError, ValueError, Exception) as e:  # noqa: B902
            self.log("closed: %s" % type(e).__name__)
        finally:
            c.close()

    def uot(self, v2, chunks, send):
        """Datagrams inside the stream; forwarded with a UDP socket of the server's own."""
        self.log("uot v%d" % (2 if v2 else 1))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        stream = b""
        connected = None
        it = iter(chunks)

        def back():
            while True:
                try:
                    d, frm = u.recvfrom(65536)
                except OSError:
                    return
                if v2:
                    send(struct.pack(">H", len(d)) + d)
                else:
                    send(encode_addr(frm[0], frm[1]) + struct.pack(">H", len(d)) + d)

        threading.Thread(target=back, daemon=True).start()
        try:
            for d in it:
                stream += d
                while True:
                    if v2 and connected is None:
                        if len(stream) < 2:
                            break
                        n = socks_addr_len(stream[1:])
                        if n == 0:
                            break
                        h, p, _ = parse_addr(stream[1:])
                        connected = (h, p)
                        stream = stream[1 + n:]
                        continue
                    at = 0
                    dst = connected
                    if not v2:
                        n = socks_addr_len(stream)
                        if n == 0:
                            break
                        h, p, _ = parse_addr(stream)
                        dst, at = (h, p), n
                    if len(stream) < at + 2:
                        break
                    ln = struct.unpack(">H", stream[at:at + 2])[0]
                    if len(stream) < at + 2 + ln:
                        break
                    u.sendto(stream[at + 2:at + 2 + ln], dst)
                    stream = stream[at + 2 + ln:]
        finally:
            u.close()

    # ---- UDP ----

    def serve_udp(self):
        while True:
            pkt, frm = self.udp.recvfrom(65536)
            try:
                self.udp_packet(pkt, frm)
            except Exception as e:  # noqa: B902
                self.log("udp refused: %s" % type(e).__name__)

    def udp_packet(self, pkt, frm):
        self.log("udp")
        if "chacha" in self.method:
            nonce, body = pkt[:24], pkt[24:]
            plain = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(body, None, nonce, self.upsk)
            sid, pid, rest = plain[:8], plain[8:16], plain[16:]
        else:
            first = self.ipsk or self.upsk
            sep = ecb(first, pkt[:16], False)
            at = 16
            if self.ipsk:
                eih = pkt[16:32]
                at = 32
                if bytes(x ^ y for x, y in zip(ecb(self.ipsk, eih, False), sep)) != b3_hash(self.upsk, 16):
                    self.log("udp refused unknown identity")
                    return
            sid, pid = sep[:8], sep[8:16]
            key = b3_derive(SESSION, self.upsk + sid, self.klen)
            rest = aead(self.method, key).decrypt(sep[4:16], pkt[at:], None)
        typ, ts = rest[0], struct.unpack(">Q", rest[1:9])[0]
        plen = struct.unpack(">H", rest[9:11])[0]
        if typ != 0 or abs(int(time.time()) - ts) > 30:
            self.log("udp refused stale")
            return
        body = rest[11 + plen:]
        host, port, used = parse_addr(body)
        with self.lock:
            s = self.sessions.get(sid)
            if s is None:
                s = {"sock": socket.socket(socket.AF_INET, socket.SOCK_DGRAM),
                     "sid": os.urandom(8), "pid": 0, "client": frm, "seen": set()}
                s["sock"].bind(("127.0.0.1", 0))
                self.sessions[sid] = s
                threading.Thread(target=self.udp_back, args=(sid, s), daemon=True).start()
            if pid in s["seen"]:
                self.log("udp refused replay")
                return
            s["seen"].add(pid)
            s["client"] = frm
        s["sock"].sendto(body[used:], (host, port))

    def udp_back(self, csid, s):
        while True:
            d, frm = s["sock"].recvfrom(65536)
            body = (b"\x01" + struct.pack(">Q", self.now()) + csid + struct.pack(">H", 0) +
                    encode_addr(frm[0], frm[1]) + d)
            pid = s["pid"]
            s["pid"] += 1
            if "chacha" in self.method:
                nonce = os.urandom(24)
                plain = s["sid"] + struct.pack(">Q", pid) + body
                out = nonce + nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, None, nonce, self.upsk)
            else:
                sep = s["sid"] + struct.pack(">Q", pid)
                key = b3_derive(SESSION, self.upsk + s["sid"], self.klen)
                out = ecb(self.upsk, sep, True) + aead(self.method, key).encrypt(sep[4:16], body, None)
            self.udp.sendto(out, s["client"])
            self.log("answered udp")

    def run(self):
        threading.Thread(target=self.serve_udp, daemon=True).start()
        print("PORT %d" % self.port, flush=True)
        while True:
            c, _ = self.tcp.accept()
            threading.Thread(target=self.serve_tcp, args=(c,), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["serve", "vector"])
    p.add_argument("--method", required=True)
    p.add_argument("--psk", required=True)
    p.add_argument("--ipsk")
    p.add_argument("--log")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--stale-response", action="store_true")
    p.add_argument("--wrong-salt", action="store_true")
    p.add_argument("--salt")
    p.add_argument("--time", type=int)
    p.add_argument("--padding", type=int, default=0)
    p.add_argument("--dst")
    p.add_argument("--payload", default="")
    a = p.parse_args()
    if a.mode == "vector":
        psks = ([base64.b64decode(a.ipsk)] if a.ipsk else []) + [base64.b64decode(a.psk)]
        print(request_bytes(a.method, psks, bytes.fromhex(a.salt), a.time, a.padding,
                            bytes.fromhex(a.dst), bytes.fromhex(a.payload)).hex())
        return
    Server(a).run()


if __name__ == "__main__":
    sys.exit(main())

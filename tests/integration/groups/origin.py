#!/usr/bin/env python3
"""A small HTTP origin for the group and provider tests.

    origin.py HOST PORT TAG [--userinfo VALUE] [--file PATH]

Prints the bound port on its first line, then serves until killed:
  HEAD/GET /generate_204      204 (after ?ms=N milliseconds)
  GET /                       200 "TAG CLIENT-ADDRESS"
  GET /sub                    200 the file given with --file, with a subscription-userinfo
                              header when --userinfo is given (after ?ms=N milliseconds)
  GET /stats                  200 {"requests": total test requests, "most": most at once}
"""
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

host, port, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
userinfo = None
subfile = None
args = sys.argv[4:]
while args:
    if args[0] == "--userinfo":
        userinfo, args = args[1], args[2:]
    elif args[0] == "--file":
        subfile, args = args[1], args[2:]
    else:
        sys.exit("unknown option " + args[0])

lock = threading.Lock()
stats = {"requests": 0, "inflight": 0, "most": 0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _test(self, body):
        q = parse_qs(urlparse(self.path).query)
        with lock:
            stats["requests"] += 1
            stats["inflight"] += 1
            stats["most"] = max(stats["most"], stats["inflight"])
        try:
            ms = int(q.get("ms", ["0"])[0])
            if ms:
                time.sleep(ms / 1000.0)
        finally:
            # Counted out before the answer leaves: the client may send its next test as soon
            # as it has the answer, before this thread runs again.
            with lock:
                stats["inflight"] -= 1
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _reply(self, code, body, headers=(), send_body=True):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if send_body:
            self.wfile.write(data)

    def _route(self, send_body):
        path = urlparse(self.path).path
        if path == "/generate_204":
            return self._test(send_body)
        if path == "/stats":
            with lock:
                return self._reply(200, json.dumps({"requests": stats["requests"], "most": stats["most"]}),
                                   send_body=send_body)
        if path == "/sub" and subfile:
            ms = int(parse_qs(urlparse(self.path).query).get("ms", ["0"])[0])
            if ms:
                time.sleep(ms / 1000.0)
            with open(subfile) as f:
                content = f.read()
            headers = [("subscription-userinfo", userinfo)] if userinfo else []
            return self._reply(200, content, headers, send_body)
        return self._reply(200, "%s %s" % (tag, self.client_address[0]), send_body=send_body)

    def do_GET(self):
        self._route(True)

    def do_HEAD(self):
        self._route(False)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256
    address_family = socket.AF_INET6 if ":" in host else socket.AF_INET


srv = Server((host, port), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()

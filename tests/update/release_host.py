#!/usr/bin/env python3
"""A release host for the update tests: HTTPS on 127.0.0.1 with a test certificate.

Serves the files of ROOT (with byte ranges), writes one line per request to LOG
("METHOD PATH RANGE"), and prints its port on standard output once it listens.
Faults are scripted by files in ROOT/.faults:
  stall          every request is accepted and never answered
  cut-<name>     the next full answer of /<...>/<name> sends half its body and hangs up
  redirect-<name> requests for <name> are redirected to the URL in the file
"""
import http.server
import os
import ssl
import sys
import threading
import time

ROOT, CERT, KEY, LOG = sys.argv[1:5]
FAULTS = os.path.join(ROOT, ".faults")
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        rng = self.headers.get("Range", "")
        with lock, open(LOG, "a") as f:
            f.write(f"GET {self.path} {rng or '-'} {self.headers.get('User-Agent', '-')}\n")
        if os.path.exists(os.path.join(FAULTS, "stall")):
            time.sleep(60)
            return
        name = os.path.basename(self.path)
        redirect = os.path.join(FAULTS, "redirect-" + name)
        if os.path.exists(redirect):
            with open(redirect) as f:
                target = f.read().strip()
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.normpath(os.path.join(ROOT, self.path.lstrip("/")))
        if not path.startswith(ROOT) or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        start = 0
        if rng.startswith("bytes="):
            start = int(rng[6:].split("-")[0])
            if start >= len(body):
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{len(body)}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
        else:
            self.send_response(200)
        part = body[start:]
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        cut = os.path.join(FAULTS, "cut-" + name)
        if start == 0 and os.path.exists(cut):
            os.unlink(cut)
            self.wfile.write(part[: len(part) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(part)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()

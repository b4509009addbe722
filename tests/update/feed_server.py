#!/usr/bin/env python3
"""HTTPS (and plain HTTP) file server on 127.0.0.1 for the updater tests.

feed_server.py ROOT CERT KEY [--plain] [--lifetime SECONDS]
Serves the files of ROOT on a free loopback port and prints that port once ready.
Special paths:
  /redirect-http/NAME   302 to http://127.0.0.1:1/NAME (a plain-HTTP address)
  /redirect-https/NAME  302 to /NAME on this server
  /truncated/NAME       announces NAME's full length, sends half of it, closes
It ends by itself after --lifetime seconds, or when its standard input closes.
"""
import argparse
import http.server
import os
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def log_message(self, *args):
        pass

    def send_body(self, body, length=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def file(self, name):
        path = os.path.realpath(os.path.join(self.root, name))
        if not path.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        parts = self.path.lstrip("/").split("/", 1)
        if parts[0] in ("redirect-http", "redirect-https") and len(parts) == 2:
            self.send_response(302)
            target = ("http://127.0.0.1:1/" if parts[0] == "redirect-http" else "/") + parts[1]
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] == "truncated" and len(parts) == 2:
            body = self.file(parts[1])
            if body is not None:
                self.send_body(body[: len(body) // 2], length=len(body))
                self.close_connection = True
                return
        body = self.file(self.path.lstrip("/"))
        if body is None:
            self.send_error(404)
            return
        self.send_body(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("cert")
    parser.add_argument("key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    def stop_when_parent_goes():
        sys.stdin.read()
        server.shutdown()

    threading.Thread(target=stop_when_parent_goes, daemon=True).start()
    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()
    os._exit(0)


if __name__ == "__main__":
    main()

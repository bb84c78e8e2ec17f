#!/usr/bin/env python3
"""Scripted loopback HTTP peer for the v4 transport tests.

    zlx4_http_peer.py --log L --answer A

Binds 127.0.0.1 on a free port and prints "READY <port>". Every POST is logged to L as one JSON
line: path, headers (lower-case names, in the order received), body as hex. The answer is read
from A (JSON) at every request:
  {"status": 200, "content_type": "...", "encoding": "gzip"|"deflate", "body_hex": "..."}
"encoding" makes the peer compress the body itself (gzip, or raw deflate) and send the
Content-Encoding header; "header_encoding" overrides the header's text. Without A's keys: 200,
no content type, empty body.
"""
import argparse
import http.server
import json
import sys
import zlib


def compress(body, encoding):
    if encoding == "gzip":
        c = zlib.compressobj(wbits=31)
    else:
        c = zlib.compressobj(wbits=-15)
    return c.compress(body) + c.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        with open(self.server.log, "a") as f:
            f.write(json.dumps({
                "path": self.path,
                "headers": [[k.lower(), v] for k, v in self.headers.items()],
                "body_hex": body.hex(),
            }) + "\n")
        try:
            with open(self.server.answer) as f:
                a = json.load(f)
        except (OSError, ValueError):
            a = {}
        out = bytes.fromhex(a.get("body_hex", ""))
        enc = a.get("encoding")
        if enc:
            out = compress(out, enc)
        self.send_response(a.get("status", 200))
        if "content_type" in a:
            self.send_header("Content-Type", a["content_type"])
        if enc:
            self.send_header("Content-Encoding", a.get("header_encoding", enc))
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--answer", required=True)
    a = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.log = a.log
    srv.answer = a.answer
    print("READY %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""An HTTP/1.1 server for the upload figures that only counts: it reads each request's body
(Content-Length or chunked) into one reused buffer, answers 200 with a fixed body and appends
"<path> <body bytes>" to its log. Keep-alive; "Expect: 100-continue" is answered at once. Binds
127.0.0.1 on a free port, prints "READY <port>" and serves until it is stopped.

  bench_sink.py --log FILE [--content-type TYPE] [--reply-hex HEX]
"""

import argparse
import socket
import sys
import threading

def read_head(conn, pending):
    while b"\r\n\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def drain(conn, view, rest, count):
    """Reads `count` body bytes, `rest` of them already here; returns what came after them."""
    if len(rest) >= count:
        return rest[count:]
    left = count - len(rest)
    while left > 0:
        n = conn.recv_into(view, min(left, len(view)))
        if n == 0:
            raise ConnectionError("closed inside a body")
        left -= n
    return b""


def read_line(conn, pending):
    while b"\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside a chunked body")
        pending += chunk
    line, _, rest = pending.partition(b"\r\n")
    return line, rest


def serve(conn, a, reply, lock):
    pending = b""
    view = memoryview(bytearray(1 << 20))  # one body buffer per connection, reused
    with conn:
        try:
            while True:
                head, pending = read_head(conn, pending)
                if head is None:
                    return
                lines = head.split("\r\n")
                path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "?"
                headers = {}
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    headers[k.strip().lower()] = v.strip()
                if headers.get("expect", "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                size = 0
                if headers.get("transfer-encoding", "").lower() == "chunked":
                    while True:
                        line, pending = read_line(conn, pending)
                        n = int(line.split(b";")[0], 16)
                        pending = drain(conn, view, pending, n + 2)
                        size += n
                        if n == 0:
                            break
                else:
                    size = int(headers.get("content-length", "0"))
                    pending = drain(conn, view, pending, size)
                conn.sendall(reply)
                with lock, open(a.log, "a") as f:
                    f.write("%s %d\n" % (path, size))
                if headers.get("connection", "").lower() == "close":
                    return
        except (ConnectionError, OSError, ValueError):
            return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--content-type", default="application/octet-stream")
    ap.add_argument("--reply-hex", default="")
    a = ap.parse_args()
    body = bytes.fromhex(a.reply_hex)
    reply = ("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
        a.content_type, len(body))).encode() + body
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("READY %d" % srv.getsockname()[1], flush=True)
    lock = threading.Lock()
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, a, reply, lock), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

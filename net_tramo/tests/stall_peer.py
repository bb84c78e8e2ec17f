#!/usr/bin/python3
"""A mail peer that holds its client: prints "READY <port>" and serves every connection in a
thread of its own until killed.

  --mode list-hold      POP3: any login; LIST is answered "+OK" and then nothing more
  --mode list-endless   POP3: any login; LIST is answered by one more listing line every
                        --every seconds, never ended by "."
  --mode smtp-trickle   SMTP: MAIL, RCPT and DATA accepted; the message is then read --rate
                        bytes a second (small receive buffer), so the data keeps moving, slowly
  --log FILE            every command received (first word) is appended to FILE, and "DATA
                        READING" once the trickle begins
"""
import argparse
import socket
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True, choices=["list-hold", "list-endless", "smtp-trickle"])
    ap.add_argument("--every", type=float, default=0.1)
    ap.add_argument("--rate", type=int, default=2)
    ap.add_argument("--log")
    a = ap.parse_args()
    lock = threading.Lock()

    def log(text):
        if a.log:
            with lock, open(a.log, "a") as f:
                f.write(text + "\n")

    def pop3(conn, f):
        f.write(b"+OK stall ready\r\n")
        f.flush()
        for raw in f:
            words = raw.decode("latin-1").strip().split()
            cmd = words[0].upper() if words else ""
            if cmd not in ("USER", "PASS"):
                log(cmd)
            if cmd == "CAPA":
                f.write(b"+OK\r\nUSER\r\nUIDL\r\n.\r\n")
            elif cmd in ("USER", "PASS", "NOOP"):
                f.write(b"+OK\r\n")
            elif cmd == "LIST":
                f.write(b"+OK\r\n")
                f.flush()
                n = 0
                while True:
                    if a.mode == "list-hold":
                        time.sleep(3600)
                        continue
                    n += 1
                    f.write(b"%d 100\r\n" % n)
                    f.flush()
                    time.sleep(a.every)
            elif cmd == "QUIT":
                f.write(b"+OK bye\r\n")
                f.flush()
                return
            else:
                f.write(b"-ERR unknown\r\n")
            f.flush()

    def smtp(conn, f):
        f.write(b"220 stall ESMTP\r\n")
        f.flush()
        for raw in f:
            words = raw.decode("latin-1").strip().split()
            cmd = words[0].upper() if words else ""
            log(cmd)
            if cmd in ("EHLO", "HELO"):
                f.write(b"250 localhost\r\n")
            elif cmd in ("MAIL", "RCPT", "RSET", "NOOP"):
                f.write(b"250 OK\r\n")
            elif cmd == "DATA":
                f.write(b"354 go ahead\r\n")
                f.flush()
                log("DATA READING")
                seen = b""
                while not seen.endswith(b"\r\n.\r\n"):
                    piece = conn.recv(a.rate)
                    if not piece:
                        return
                    seen = (seen + piece)[-5:]
                    time.sleep(1.0)
                f.write(b"250 accepted\r\n")
            elif cmd == "QUIT":
                f.write(b"221 bye\r\n")
                f.flush()
                return
            else:
                f.write(b"500 unknown\r\n")
            f.flush()

    def serve(conn):
        f = conn.makefile("rwb", buffering=0) if a.mode == "smtp-trickle" else conn.makefile("rwb")
        try:
            (smtp if a.mode == "smtp-trickle" else pop3)(conn, f)
        except OSError:
            pass  # the client hung up
        try:
            f.close()
        except OSError:
            pass
        conn.close()

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if a.mode == "smtp-trickle":
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print("READY %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()

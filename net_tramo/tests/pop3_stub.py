#!/usr/bin/python3
"""A POP3 peer for one case no real server produces on demand: it accepts any login, lists and
serves the message files given as arguments, and refuses every DELE. Prints "READY <port>"."""
import socket
import sys


def main():
    messages = [open(p, "rb").read() for p in sys.argv[1:]]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("READY %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        f = conn.makefile("rwb")
        f.write(b"+OK stub ready\r\n")
        f.flush()
        for raw in f:
            words = raw.decode("latin-1").strip().split()
            cmd = words[0].upper() if words else ""
            if cmd in ("USER", "PASS", "NOOP"):
                f.write(b"+OK\r\n")
            elif cmd == "CAPA":
                f.write(b"+OK\r\nUSER\r\n.\r\n")
            elif cmd == "LIST" and len(words) == 1:
                f.write(b"+OK\r\n")
                for i, m in enumerate(messages):
                    f.write(b"%d %d\r\n" % (i + 1, len(m)))
                f.write(b".\r\n")
            elif cmd == "RETR":
                m = messages[int(words[1]) - 1]
                f.write(b"+OK\r\n" + m.replace(b"\r\n.", b"\r\n..") + b"\r\n.\r\n")
            elif cmd == "DELE":
                f.write(b"-ERR deletion refused\r\n")
            elif cmd == "QUIT":
                f.write(b"+OK bye\r\n")
                f.flush()
                break
            else:
                f.write(b"-ERR unknown\r\n")
            f.flush()
        conn.close()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A POP3 peer for cases no real server produces on demand. It accepts any login, lists and
serves the message files given as arguments with their unique ids (UIDL), and prints
"READY <port>". By default it refuses every DELE. With --accept-dele a DELE marks the message,
and marked messages go only at QUIT, as POP3 has it (a session cut before QUIT keeps them).
--drop-retr N closes the connection instead of answering the first RETR of message N.
--uidl err answers UIDL with -ERR (a server without it); --uidl drop closes the connection at the
first UIDL instead; --uidl hold never answers UIDL (the client's time-out ends the session). --list-size N lists every message as N bytes, whatever its size.
--cut closes the connection in the middle of the first answer it names, after "+OK" and part of
the answer: uidl-status right after the status line, uidl-line before its last line, uidl-mid
8 bytes into the second line, list-status right after the status line, list-mid 1 byte into the
first line, retr-mid halfway through the message, retr-blank right after the message's first blank
line (its headers' end).
--bad-retr N answers every RETR of the N-th message given (whatever its number after deletions)
badly, in every session: --bad-retr-mode cut closes halfway through it, err answers -ERR, stall
sends half of it and then nothing more (a link gone silent) until the client closes.
--pace-uidl MS waits MS milliseconds before each line of the UIDL answer (a slow link).
--log FILE appends every command received (its first word and argument) to FILE."""
import argparse
import socket
import time


def cut_off(conn, f, data):
    # Part of an answer, then the close (the client sees the end of the stream, not a reset).
    f.write(data)
    f.flush()
    conn.shutdown(socket.SHUT_RDWR)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--accept-dele", action="store_true")
    ap.add_argument("--drop-retr", type=int, default=0)
    ap.add_argument("--uidl", choices=["ok", "err", "drop", "hold"], default="ok")
    ap.add_argument("--list-size", type=int, default=-1)
    ap.add_argument("--cut", choices=["uidl-status", "uidl-line", "uidl-mid", "list-status", "list-mid", "retr-mid",
                                          "retr-blank"])
    ap.add_argument("--bad-retr", type=int, default=0)
    ap.add_argument("--bad-retr-mode", choices=["cut", "err", "stall"], default="cut")
    ap.add_argument("--pace-uidl", type=int, default=0)
    ap.add_argument("--log")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    # (uid, bytes) of the messages still in the maildrop.
    box = [("uid-%d-%s" % (i + 1, p.rsplit("/", 1)[-1]), open(p, "rb").read()) for i, p in enumerate(args.files)]
    drop_pending = args.drop_retr
    bad_uid = box[args.bad_retr - 1][0] if 1 <= args.bad_retr <= len(box) else None
    uidl_drop = args.uidl == "drop"
    cut = args.cut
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
        marked = set()
        try:
            for raw in f:
                words = raw.decode("latin-1").strip().split()
                cmd = words[0].upper() if words else ""
                if args.log and cmd not in ("USER", "PASS"):
                    with open(args.log, "a") as log:
                        log.write(" ".join(words[:2]) + "\n")
                number = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
                known = 1 <= number <= len(box) and number not in marked
                if cmd in ("USER", "PASS", "NOOP"):
                    f.write(b"+OK\r\n")
                elif cmd == "CAPA":
                    f.write(b"+OK\r\nUSER\r\nUIDL\r\n.\r\n")
                elif cmd == "LIST" and len(words) == 1:
                    lines = [b"%d %d\r\n" % (i + 1, len(m) if args.list_size < 0 else args.list_size)
                             for i, (_, m) in enumerate(box) if i + 1 not in marked]
                    if cut in ("list-status", "list-mid"):
                        cut_off(conn, f, b"+OK\r\n" + (lines[0][:1] if cut == "list-mid" else b""))
                        cut = None
                        break
                    f.write(b"+OK\r\n" + b"".join(lines) + b".\r\n")
                elif cmd == "UIDL" and uidl_drop:
                    uidl_drop = False
                    break
                elif cmd == "UIDL" and args.uidl == "hold":
                    while conn.recv(4096):
                        pass  # until the client hangs up
                    break
                elif cmd == "UIDL" and args.uidl == "err":
                    f.write(b"-ERR no UIDL here\r\n")
                elif cmd == "UIDL" and len(words) == 1:
                    lines = [b"%d %s\r\n" % (i + 1, uid.encode()) for i, (uid, _) in enumerate(box) if i + 1 not in marked]
                    if cut in ("uidl-status", "uidl-line", "uidl-mid"):
                        part = {"uidl-status": b"", "uidl-line": b"".join(lines[:-1]),
                                "uidl-mid": lines[0] + lines[1][:8]}[cut]
                        cut_off(conn, f, b"+OK\r\n" + part)
                        cut = None
                        break
                    if args.pace_uidl > 0:
                        f.write(b"+OK\r\n")
                        for line in lines:
                            f.flush()
                            time.sleep(args.pace_uidl / 1000.0)
                            f.write(line)
                        f.write(b".\r\n")
                    else:
                        f.write(b"+OK\r\n" + b"".join(lines) + b".\r\n")
                elif cmd == "RETR" and known and box[number - 1][0] == bad_uid:
                    m = box[number - 1][1]
                    if args.bad_retr_mode == "err":
                        f.write(b"-ERR message damaged\r\n")
                    elif args.bad_retr_mode == "stall":
                        f.write(b"+OK\r\n" + m[: len(m) // 2])
                        f.flush()
                        try:
                            while conn.recv(4096):
                                pass
                        except OSError:
                            pass
                        break
                    else:
                        cut_off(conn, f, b"+OK\r\n" + m[: len(m) // 2])
                        break
                elif cmd == "RETR" and known:
                    if number == drop_pending:
                        drop_pending = 0
                        break
                    m = box[number - 1][1]
                    if cut == "retr-mid":
                        cut = None
                        cut_off(conn, f, b"+OK\r\n" + m[: len(m) // 2])
                        break
                    if cut == "retr-blank" and b"\r\n\r\n" in m:
                        cut = None
                        cut_off(conn, f, b"+OK\r\n" + m[: m.index(b"\r\n\r\n") + 4])
                        break
                    f.write(b"+OK\r\n" + m.replace(b"\r\n.", b"\r\n..") + b"\r\n.\r\n")
                elif cmd == "DELE" and known and args.accept_dele:
                    marked.add(number)
                    f.write(b"+OK marked\r\n")
                elif cmd == "DELE":
                    f.write(b"-ERR deletion refused\r\n")
                elif cmd == "QUIT":
                    box = [m for i, m in enumerate(box) if i + 1 not in marked]
                    f.write(b"+OK bye\r\n")
                    f.flush()
                    break
                else:
                    f.write(b"-ERR unknown\r\n")
                f.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client hung up mid-answer
        try:
            f.close()
        except OSError:
            pass
        conn.close()


if __name__ == "__main__":
    main()

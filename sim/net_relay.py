#!/usr/bin/python3
"""net_relay: a loopback TCP relay in front of one test server, whose link a test can drop.

  net_relay.py --target PORT [--log FILE] [--stdin]

Listens on a free port of 127.0.0.1, prints "READY <port>" and forwards every connection to
127.0.0.1:PORT, both ways, until it is stopped (SIGTERM, or the end of standard input with --stdin).
Only loopback: it never binds or connects anything else.

Control (with --stdin), one command a line, each answered "done" once it has acted:
  cut          the link drops: every open connection is reset at once both ways (RST, so the
               client's next read or write fails at once), and new connections are accepted and
               reset in the same way while cut
  cut hang     the link goes silent instead: open connections are held without a byte forwarded
               and new ones are accepted and held, so a client runs into its own time-outs
  restore      the link is back: new connections go through again (held ones are reset)
  slow MS      every chunk waits MS milliseconds before it goes on (0: no delay)
  log PATH     the log goes to PATH from now on (lines logged before go there first)

Log, one line per event, the time first:
  LISTEN port=P target=T | OPEN id=N | CLOSE id=N up=BYTES down=BYTES (why) | REFUSE id=N (cut)
  HOLD id=N | CUT open=K | HANG open=K | RESTORE | SLOW ms=MS | TOTAL connections=N up=BYTES down=BYTES
"up" is client to server, "down" server to client. Without --log the lines wait for a "log" command.
"""

import argparse
import collections
import os
import select
import signal
import socket
import struct
import sys
import time

HOST = "127.0.0.1"
CHUNK = 65536
# Beyond this much waiting in one direction the relay stops reading its source (back pressure).
QUEUE_LIMIT = 1 << 20


def reset(sock):
    """Closes SOCK with an RST: the peer sees "connection reset", not an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Direction:
    def __init__(self, src, dst):
        self.src, self.dst = src, dst
        self.queue = collections.deque()  # (due time, bytes)
        self.queued = 0
        self.eof = False     # the source has ended
        self.shut = False    # the end was passed on (shutdown of the destination's writing side)
        self.bytes = 0

    def done(self):
        return self.eof and not self.queue


class Conn:
    def __init__(self, n, client, server):
        self.n = n
        self.client, self.server = client, server
        self.up = Direction(client, server) if server else None
        self.down = Direction(server, client) if server else None


class Relay:
    def __init__(self, target, log_path=None):
        self.target = target
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((HOST, 0))
        self.listener.listen(64)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.conns = {}
        self.held = {}       # id: client socket held silent (cut hang)
        self.next_id = 1
        self.mode = "open"   # open | cut | hang
        self.slow = 0.0
        self.log_path = log_path
        self.pending = []    # lines logged before a log file was named
        self.total = [0, 0, 0]
        self.note("LISTEN port=%d target=%d" % (self.port, target))

    # ---- log --------------------------------------------------------------------------------
    def note(self, text):
        line = "%s %s\n" % (time.strftime("%H:%M:%S"), text)
        if self.log_path is None:
            self.pending.append(line)
            return
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write("".join(self.pending) + line)
        self.pending = []

    # ---- connections ------------------------------------------------------------------------
    def accept(self):
        try:
            client, _ = self.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        n = self.next_id
        self.next_id += 1
        self.total[0] += 1
        if self.mode == "cut":
            self.note("REFUSE id=%d (cut)" % n)
            reset(client)
            return
        if self.mode == "hang":
            self.note("HOLD id=%d" % n)
            self.held[n] = client
            return
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.settimeout(5)
        try:
            server.connect((HOST, self.target))
        except OSError as e:
            server.close()
            self.note("REFUSE id=%d (target: %s)" % (n, e.strerror or e))
            reset(client)
            return
        for s in (client, server):
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conns[n] = Conn(n, client, server)
        self.note("OPEN id=%d" % n)

    def close(self, c, why, rst=False):
        for s in (c.client, c.server):
            if rst:
                reset(s)
            else:
                s.close()
        self.total[1] += c.up.bytes
        self.total[2] += c.down.bytes
        del self.conns[c.n]
        self.note("CLOSE id=%d up=%d down=%d (%s)" % (c.n, c.up.bytes, c.down.bytes, why))

    def read(self, c, d, now):
        try:
            data = d.src.recv(CHUNK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            self.close(c, "reset by the %s: %s" % ("client" if d is c.up else "server", e.strerror), rst=True)
            return
        if not data:
            d.eof = True
            return
        d.queue.append((now + self.slow, data))
        d.queued += len(data)

    def write(self, c, d, now):
        while d.queue and d.queue[0][0] <= now:
            due, data = d.queue[0]
            try:
                n = d.dst.send(data)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                self.close(c, "reset by the %s: %s" % ("server" if d is c.up else "client", e.strerror), rst=True)
                return
            d.bytes += n
            d.queued -= n
            if n < len(data):
                d.queue[0] = (due, data[n:])
                return
            d.queue.popleft()

    def settle(self, c):
        """Passes an ended direction's end on, and closes a connection ended both ways."""
        for d in (c.up, c.down):
            if d.done() and not d.shut:
                d.shut = True
                try:
                    d.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        if c.up.done() and c.down.done():
            self.close(c, "end")

    # ---- control ----------------------------------------------------------------------------
    def command(self, line):
        words = line.split()
        if not words:
            return
        verb = words[0]
        if verb == "cut":
            hang = words[1:2] == ["hang"]
            self.note("%s open=%d" % ("HANG" if hang else "CUT", len(self.conns)))
            self.mode = "hang" if hang else "cut"
            if not hang:
                for c in list(self.conns.values()):
                    self.close(c, "cut", rst=True)
                self.drop_held()
        elif verb == "restore":
            self.mode = "open"
            for c in list(self.conns.values()):
                # Held during a silent cut: a real link's return would not save them either.
                if getattr(c, "frozen", False):
                    self.close(c, "cut", rst=True)
            self.drop_held()
            self.note("RESTORE")
        elif verb == "slow":
            self.slow = max(0, int(words[1])) / 1000.0
            self.note("SLOW ms=%d" % int(self.slow * 1000))
        elif verb == "log":
            self.log_path = line.split(None, 1)[1].strip()
            self.note("LOG %s" % self.log_path)
        else:
            self.note("UNKNOWN %s" % line.strip())

    def drop_held(self):
        for n, s in list(self.held.items()):
            reset(s)
            self.note("CLOSE id=%d up=0 down=0 (cut)" % n)
        self.held.clear()

    # ---- loop -------------------------------------------------------------------------------
    def run(self, control=None):
        buf = b""
        while True:
            now = time.monotonic()
            rd, wr, timeout = [self.listener], [], None
            if control is not None:
                rd.append(control)
            if self.mode == "hang":
                for c in self.conns.values():
                    c.frozen = True
            for c in self.conns.values():
                if getattr(c, "frozen", False):
                    continue
                for d in (c.up, c.down):
                    if not d.eof and d.queued < QUEUE_LIMIT:
                        rd.append(d.src)
                    if d.queue:
                        if d.queue[0][0] <= now:
                            wr.append(d.dst)
                        else:
                            left = d.queue[0][0] - now
                            timeout = left if timeout is None else min(timeout, left)
            r, w, _ = select.select(rd, list(set(wr)), [], timeout)
            now = time.monotonic()
            if control is not None and control in r:
                data = os.read(control, 4096)
                if not data:
                    return
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    self.command(line.decode("utf-8", "replace"))
                    sys.stdout.write("done\n")
                    sys.stdout.flush()
                continue  # a cut may have closed sockets of this round
            if self.listener in r:
                self.accept()
            for c in list(self.conns.values()):
                for d in (c.up, c.down):
                    if c.n in self.conns and d.src in r and not d.eof:
                        self.read(c, d, now)
                for d in (c.up, c.down):
                    if c.n in self.conns and d.dst in w:
                        self.write(c, d, now)
                if c.n in self.conns:
                    self.settle(c)

    def finish(self):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the totals are written whole
        for c in list(self.conns.values()):
            self.close(c, "relay stopped")
        self.drop_held()
        self.note("TOTAL connections=%d up=%d down=%d" % tuple(self.total))


def main():
    ap = argparse.ArgumentParser(description="loopback TCP relay with a link that can drop")
    ap.add_argument("--target", type=int, required=True, help="port of the server on 127.0.0.1")
    ap.add_argument("--log")
    ap.add_argument("--stdin", action="store_true", help="commands on standard input; its end stops the relay")
    args = ap.parse_args()
    relay = Relay(args.target, args.log)

    def on_term(_signum, _frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    print("READY %d" % relay.port, flush=True)
    try:
        relay.run(sys.stdin.fileno() if args.stdin else None)
    except KeyboardInterrupt:
        pass
    finally:
        relay.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main())

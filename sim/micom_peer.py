#!/usr/bin/python3
"""micom_peer: the board's micro-controller (junction box) on a pseudo-terminal.

  micom_peer.py --link HOSTPATH [--script FILE] [--log FILE] [--version WORD] [--bootflag N]
                [--shutdown-log N] [--refuse CODE ...] [--version-by-ack]

Opens a pseudo-terminal, links its slave at HOSTPATH (the recorder opens it as /dev/ttyS0 under
DR_ROOT) and plays the micro-controller: it answers every command of the recorder and sends the
reports of a script. It knows the frames only from the board's documentation, not from the
recorder's code.

Frame: 0x5D, length (0 or 4), 0xAA, type, `length` data bytes, and once checksums are on one
checksum byte that makes length + pad + type + data + checksum a multiple of 256.

Script lines ("at SECONDS VERB ARGS", times from the start; '#' starts a comment). The same verbs
without "at" can be written to the peer's standard input, one per line, and act at once.
  acc 0|1 [COUNT]          ignition reports (type 92), COUNT of them 100 ms apart (default 3)
  pfd                      power failure detected (type 91)
  pulse N [SIGNALS]        speed pulses N (signed 16 bits) and car-signal bits (type 80)
  rpm N                    engine-speed pulses (type 81)
  alarm_in BITS            alarm-input bits (type 85)
  key TYPE [WORD]          a key report (types 49-58)
  ir WORD                  infrared data (type 70)
  report TYPE [WORD]       any report type with a data word
  corrupt                  bytes that are no frame header
  badsum                   a car-signal report whose checksum is wrong (checksum mode only)
  oversized                a header announcing 9 data bytes, then the bytes
  signals MS HOLD SECONDS [BITS]
                           car-signal reports (type 80, 40 pulses) every MS milliseconds for
                           SECONDS: BITS (default 1) held for HOLD seconds, then none for HOLD
                           seconds, and so on; the alarm inputs (type 85) follow the same beat
  split N                  the next N frames go out in pieces at odd points (inside the header
                           and inside the data field), each after a pause longer than the
                           reader's 0.2 s wait; frames queued meanwhile follow the last piece
  silent SECONDS           no answers to commands for that long
  late MS [CODE]           answers (to command CODE only, when given) come MS milliseconds late
                           from now on (0: on time)
  refuse CODE              that command is refused (type 191) from now on
The log (--log) has one line per frame in each direction and per event, for example
  1.234 RX cmd=111 len=4 data=01010000 sum=-
  1.235 ALARM_OUT channel=1 value=1
  1.235 TX type=190 len=4 data=6f000000
"""

import argparse
import os
import select
import signal
import sys
import termios
import time
import tty

MARK, PAD = 0x5D, 0xAA
ACK, NAK = 190, 191
# Commands whose reply echoes the data word under the command's own type.
ECHO = {107, 108, 109, 120}


def checksum(length, typ, data):
    s = length + PAD + typ + sum(data[:length])
    return (-s) & 0xFF


def num(text):
    try:
        return int(text, 0)
    except ValueError:
        return float(text)


def word(b):
    return b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24


def le(w):
    w &= 0xFFFFFFFF
    return bytes([w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, (w >> 24) & 0xFF])


class Peer:
    def __init__(self, args):
        self.args = args
        self.t0 = time.monotonic()
        self.log = open(args.log, "a", buffering=1) if args.log else sys.stdout
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        attrs = termios.tcgetattr(slave)
        tty.setraw(slave)
        del attrs
        self.slave_name = os.ttyname(slave)
        # Keeps the slave open so that the line stays up between the recorder's opens.
        self.slave = slave
        if os.path.lexists(args.link):
            os.remove(args.link)
        os.makedirs(os.path.dirname(args.link), exist_ok=True)
        os.symlink(self.slave_name, args.link)
        self.checksum_on = False
        self.rx = bytearray()
        self.out = []            # (due time, bytes) waiting to go out
        self.silent_until = 0.0
        self.late = 0.0
        self.late_for = {}       # command code -> seconds late
        self.split = 0
        self.line_busy_until = 0.0  # the last piece of a split frame goes out then
        self.refused = set(args.refuse or [])
        self.version = args.version
        self.eeprom = {}
        self.events = []         # (due time, verb line)
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                for raw in f:
                    line = raw.split("#", 1)[0].strip()
                    if not line:
                        continue
                    at, rest = line.split(None, 1) if " " in line else (line, "")
                    if at != "at":
                        raise SystemExit("micom_peer: script lines start with 'at': %r" % line)
                    t, verb = rest.split(None, 1)
                    self.events.append((self.t0 + float(t), verb))
        self.events.sort(key=lambda e: e[0])
        self.note("READY link=%s slave=%s version=0x%08x" % (args.link, self.slave_name, self.version))
        # The driver waits for this line before it opens the port.
        sys.stdout.write("READY\n")
        sys.stdout.flush()

    def now(self):
        return time.monotonic() - self.t0

    def note(self, text):
        self.log.write("%.3f %s\n" % (self.now(), text))

    # ---- frames out ----------------------------------------------------------------------
    def frame(self, typ, data=None):
        data = bytes(data) if data is not None else b""
        b = bytes([MARK, len(data), PAD, typ]) + data
        if self.checksum_on:
            b += bytes([checksum(len(data), typ, data)])
        return b

    def send(self, typ, data=None, delay=0.0):
        b = self.frame(typ, data)
        self.note("TX type=%d len=%d data=%s" % (typ, len(data or b""), bytes(data or b"").hex() or "-"))
        self.queue(b, delay)

    def queue(self, b, delay=0.0):
        # A frame never goes out between the pieces of a split one.
        due = max(time.monotonic() + delay, self.line_busy_until)
        if self.split > 0:
            self.split -= 1
            # Odd points: one byte, the rest of the header, two data bytes, then whatever is
            # left, each piece after a pause longer than the reader's 0.2 s wait.
            cuts = [c for c in (1, 4, 6, len(b)) if c <= len(b)]
            start = 0
            pieces = 0
            for c in cuts:
                if c > start:
                    self.out.append((due + 0.3 * pieces, b[start:c]))
                    start = c
                    pieces += 1
            self.line_busy_until = due + 0.3 * (pieces - 1) + 0.001
            self.note("SPLIT %d pieces" % pieces)
            return
        self.out.append((due, b))

    def flush_out(self):
        now = time.monotonic()
        keep = []
        for due, b in sorted(self.out, key=lambda x: x[0]):
            if due <= now:
                try:
                    os.write(self.master, b)
                except OSError as e:
                    self.note("WRITE ERROR %s" % e)
            else:
                keep.append((due, b))
        self.out = keep

    # ---- frames in -----------------------------------------------------------------------
    def take_frames(self):
        while True:
            # Resynchronise on the record mark: anything before it is noise.
            i = self.rx.find(bytes([MARK]))
            if i < 0:
                if self.rx:
                    self.note("NOISE %s" % self.rx.hex())
                self.rx.clear()
                return
            if i > 0:
                self.note("NOISE %s" % self.rx[:i].hex())
                del self.rx[:i]
            if len(self.rx) < 4:
                return
            length, pad, cmd = self.rx[1], self.rx[2], self.rx[3]
            if pad != PAD or length > 4:
                self.note("BAD HEADER %s" % self.rx[:4].hex())
                del self.rx[:1]
                continue
            need = 4 + length + (1 if self.checksum_on else 0)
            if len(self.rx) < need:
                return
            data = bytes(self.rx[4:4 + length])
            sumtext = "-"
            if self.checksum_on:
                got = self.rx[4 + length]
                want = checksum(length, cmd, data)
                sumtext = "%02x" % got
                if got != want:
                    self.note("RX cmd=%d BAD CHECKSUM %02x != %02x" % (cmd, got, want))
                    del self.rx[:need]
                    continue
            del self.rx[:need]
            self.note("RX cmd=%d len=%d data=%s sum=%s" % (cmd, length, data.hex() or "-", sumtext))
            self.answer(cmd, data + bytes(4 - len(data)))

    def answer(self, cmd, d):
        if time.monotonic() < self.silent_until:
            self.note("SILENT cmd=%d" % cmd)
            return
        delay = self.late_for.get(cmd, self.late)
        if cmd in self.refused:
            self.send(NAK, le(cmd), delay)
            return
        if cmd == 100:
            if self.args.version_by_ack:
                # Older firmware: the version nibbles in data bytes 1 and 2 of an acknowledgement.
                v = self.version
                d1 = (v & 0x0F) | ((v >> 8) & 0x0F) << 4
                d2 = ((v >> 16) & 0x0F) | ((v >> 24) & 0x0F) << 4
                self.send(ACK, bytes([cmd, d1, d2, 0]), delay)
            else:
                self.send(100, le(self.version), delay)
        elif cmd == 128:
            self.send(128, le(self.args.bootflag), delay)
        elif cmd == 122:
            self.send(122, le(self.args.shutdown_log), delay)
        elif cmd == 126:
            self.send(126, bytes([d[0], self.eeprom.get(d[0], 0), 0, 0]), delay)
        elif cmd in ECHO:
            self.send(cmd, d, delay)
        else:
            if cmd == 111:
                self.note("ALARM_OUT channel=%d value=%d" % (d[0], d[1]))
            elif cmd == 127:
                self.eeprom[d[0]] = d[1]
            elif cmd == 103:
                self.note("PERIOD %s" % d.hex())
            self.send(ACK, bytes([cmd, 0, 0, 0]), delay)
            if cmd == 125:
                self.checksum_on = True  # every later frame, both ways, carries the byte
                self.note("CHECKSUM ON")

    # ---- script verbs --------------------------------------------------------------------
    def act(self, line):
        w = line.split()
        if not w:
            return
        verb, a = w[0], [num(x) for x in w[1:]]
        self.note("DO %s" % line)
        if verb == "acc":
            for i in range(a[1] if len(a) > 1 else 3):
                self.queue_report(92, le(a[0]), 0.1 * i)
        elif verb == "pfd":
            self.queue_report(91, le(0))
        elif verb == "pulse":
            p = a[0] & 0xFFFF
            self.queue_report(80, bytes([p & 0xFF, p >> 8, a[1] if len(a) > 1 else 0, 0]))
        elif verb == "rpm":
            p = a[0] & 0xFFFF
            self.queue_report(81, bytes([p & 0xFF, p >> 8, 0, 0]))
        elif verb == "alarm_in":
            self.queue_report(85, bytes([a[0] & 0xFF, 0, 0, 0]))
        elif verb in ("key", "report"):
            self.queue_report(a[0], le(a[1] if len(a) > 1 else 0))
        elif verb == "ir":
            self.queue_report(70, le(a[0]))
        elif verb == "corrupt":
            self.queue(bytes([0x13, 0x37, MARK, 0x07, 0x00, 0xAA, 0x5D]))
        elif verb == "badsum":
            b = bytearray(self.frame(80, bytes([1, 0, 0, 0])))
            if self.checksum_on:
                b[-1] ^= 0xFF
            self.queue(bytes(b))
        elif verb == "oversized":
            self.queue(bytes([MARK, 9, PAD, 80]) + bytes(range(1, 10)))
        elif verb == "signals":
            period, hold, total = a[0] / 1000.0, float(a[1]), float(a[2])
            bits = int(a[3]) if len(a) > 3 else 1
            t, last = 0.0, None
            while t < total:
                on = int(t / hold) % 2 == 0
                self.events.append((time.monotonic() + t, "pulse 40 %d" % (bits if on else 0)))
                if on != last:
                    self.events.append((time.monotonic() + t, "alarm_in %d" % (1 if on else 0)))
                    last = on
                t += period
            self.events.sort(key=lambda e: e[0])
        elif verb == "split":
            self.split = a[0]
        elif verb == "silent":
            self.silent_until = time.monotonic() + float(w[1])
        elif verb == "late":
            if len(a) > 1:
                self.late_for[int(a[1])] = a[0] / 1000.0
                self.note("LATE %d ms cmd=%d" % (a[0], a[1]))
            else:
                self.late = a[0] / 1000.0
                self.note("LATE %d ms" % a[0])
        elif verb == "refuse":
            self.refused.add(a[0])
        else:
            self.note("UNKNOWN VERB %s" % verb)

    def close(self):
        """The link goes before the port: a late open fails rather than landing on a
        pseudo-terminal the system handed out again once this one was closed."""
        try:
            if os.readlink(self.args.link) == self.slave_name:
                os.remove(self.args.link)
        except OSError:
            pass
        os.close(self.slave)
        os.close(self.master)

    def queue_report(self, typ, data, delay=0.0):
        self.send(typ, data, delay)

    # ---- loop ----------------------------------------------------------------------------
    def run(self):
        stdin_open = not sys.stdin.isatty() and self.args.stdin
        pending_line = b""
        while True:
            now = time.monotonic()
            while self.events and self.events[0][0] <= now:
                self.act(self.events.pop(0)[1])
            self.flush_out()
            fds = [self.master] + ([0] if stdin_open else [])
            # Asleep until a frame or a command comes in or the next timed event or reply is due.
            due = [t for t, _ in self.events[:1]] + [t for t, _ in self.out]
            wait = min([1.0] + [t - time.monotonic() for t in due])
            r, _, _ = select.select(fds, [], [], max(0.0, wait))
            if self.master in r:
                try:
                    b = os.read(self.master, 256)
                except OSError:
                    b = b""
                if b:
                    self.rx += b
                    self.take_frames()
            if stdin_open and 0 in r:
                b = os.read(0, 256)
                if not b:
                    stdin_open = False  # the driver is gone: the script still plays
                    continue
                pending_line += b
                while b"\n" in pending_line:
                    line, pending_line = pending_line.split(b"\n", 1)
                    self.act(line.decode("utf-8", "replace").strip())


def main():
    ap = argparse.ArgumentParser(description="micro-controller peer on a pseudo-terminal")
    ap.add_argument("--link", required=True, help="host path of the serial port link")
    ap.add_argument("--script")
    ap.add_argument("--log")
    ap.add_argument("--version", type=lambda s: int(s, 0), default=0x02010203,
                    help="version word; its top byte is the protocol generation")
    ap.add_argument("--bootflag", type=lambda s: int(s, 0), default=0x5A)
    ap.add_argument("--shutdown-log", type=lambda s: int(s, 0), default=0x02)
    ap.add_argument("--refuse", type=int, action="append")
    ap.add_argument("--version-by-ack", action="store_true")
    ap.add_argument("--stdin", action="store_true", help="take verbs from standard input too")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, end_on_term)
    # A SIGTERM while the port is made waits until the port can be closed as it should.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    peer = Peer(args)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
        peer.run()
    except KeyboardInterrupt:
        pass
    finally:
        peer.close()
    return 0


def end_on_term(*_):
    raise SystemExit(0)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""gps_peer: the board's GPS receiver on a pseudo-terminal.

  gps_peer.py --link HOSTPATH [--scenario FILE] [--log FILE] [--ubx ack|nak|none]
              [--paced] [--stdin]

Opens a pseudo-terminal, links its slave at HOSTPATH (the recorder opens it as /dev/ttyS1 under
DR_ROOT), prints "ready" on standard output and plays a receiver: NMEA 0183 sentences along a
route from a scenario, and answers to the UBX configuration frames it receives. It knows NMEA
and UBX only from their published descriptions, not from the recorder's code.

Without --paced every epoch of the scenario goes out at once (tests read it at their own pace);
with --paced one epoch a second, as a receiver does. With --stdin, scenario lines can also be
written to standard input and act at once (the scenario file then may be empty), between the
paced epochs of the scenario's fix lines too (a clock step in the middle of a long fix); fix,
nofix and silent lines written so play after the scenario.

Scenario lines ('#' starts a comment):
  start YYYY-MM-DD HH:MM:SS    UTC time of the next epoch
  pos LAT N|S LON E|W          position (NMEA ddmm.mmmm / dddmm.mmmm)
  talker GN|GP                 talker of GGA, GSA and RMC (GSV always GP)
  sats N                       satellites in view (default 8)
  fix SECONDS [KMH [HEADING]]  that many epochs with a valid fix, moving at KMH along HEADING
  nofix SECONDS                epochs with status V (receiver without a fix)
  jump LAT N|S LON E|W         the position changes at once (no movement in between)
  clockstep SECONDS            the receiver's clock jumps by SECONDS
  garbage N                    N random bytes (no '$')
  cut                          the next sentence goes out cut after half its length, no CR LF
  badsum                       the next sentence carries a wrong checksum
  nosum                        the next sentence has no checksum (ends at CR)
  raw TEXT                     TEXT followed by CR LF, as it stands
  silent SECONDS               nothing for that long (paced mode only; else ignored)
  ubx ack|nak|none             how the following UBX frames are answered: ack answers polls
                               (CFG-PRT, CFG-NAV5, MON-VER) with the message, keeps the port
                               settings it is given, and acknowledges every CFG frame; nak
                               refuses every frame; none stays silent
The log (--log) has one line per received NMEA sentence or UBX frame and per answer, e.g.
  RX NMEA $PSRF103,07,00,00,01*23
  RX UBX 06 23 len=40 ck=ok
  TX UBX ACK 06 23
"""

import argparse
import calendar
import math
import os
import random
import select
import signal
import sys
import time
import tty

KNOT_KMH = 1.852


def nmea_checksum(body):
    c = 0
    for ch in body.encode("ascii"):
        c ^= ch
    return c


def ubx_checksum(data):
    a = b = 0
    for x in data:
        a = (a + x) & 0xFF
        b = (b + a) & 0xFF
    return a, b


def ubx_frame(cls, mid, payload):
    body = bytes([cls, mid, len(payload) & 0xFF, len(payload) >> 8]) + bytes(payload)
    a, b = ubx_checksum(body)
    return b"\xb5\x62" + body + bytes([a, b])


def to_minutes(v):
    """ddmm.mmmm -> decimal degrees."""
    d = int(v / 100)
    return d + (v - d * 100) / 60.0


def to_ddmm(deg):
    d = int(deg)
    return d * 100 + (deg - d) * 60.0


class Receiver:
    def __init__(self, master, log):
        self.fd = master
        self.log = log
        self.t = calendar.timegm((2026, 12, 14, 10, 0, 0, 0, 0, 0))
        self.lat, self.ns, self.lon, self.ew = 3723.4567, "N", 12700.0, "E"
        self.talker = "GN"
        self.sats = 8
        self.ubx_mode = "ack"
        self.next_mod = None
        self.rx = b""
        self.ports = {}  # CFG-PRT payloads set, by port id
        self.due = None    # when the next paced epoch goes
        self.stdin = None  # (--stdin) lines that act between the paced epochs of the scenario
        self.inbuf = b""
        self.later = []    # stdin lines that take epochs of their own: played after the scenario

    # ---- output --------------------------------------------------------------------------
    def send(self, data):
        while data:
            try:
                n = os.write(self.fd, data)
            except BlockingIOError:
                self.poll(0.01)
                continue
            data = data[n:]

    def sentence(self, body):
        mod, self.next_mod = self.next_mod, None
        if mod == "nosum":
            text = "$%s\r\n" % body
        else:
            c = nmea_checksum(body)
            if mod == "badsum":
                c ^= 0x5A
            text = "$%s*%02X\r\n" % (body, c)
        if mod == "cut":
            text = text[: len(text) // 2]
        self.send(text.encode("ascii"))

    def epoch(self, valid, kmh=0.0, heading=0.0):
        tm = time.gmtime(self.t)
        hms = "%02d%02d%02d.00" % (tm.tm_hour, tm.tm_min, tm.tm_sec)
        dmy = "%02d%02d%02d" % (tm.tm_mday, tm.tm_mon, tm.tm_year % 100)
        lat = "%09.4f" % self.lat
        lon = "%010.4f" % self.lon
        q = 1 if valid else 0
        t = self.talker
        self.sentence("%sGGA,%s,%s,%s,%s,%s,%d,%02d,0.9,42.5,M,18.1,M,," % (t, hms, lat, self.ns, lon, self.ew, q,
                                                                            self.sats if valid else 0))
        self.sentence("%sGSA,A,%d,%s,1.6,0.9,1.3" % (t, 3 if valid else 1,
                                                     ",".join("%02d" % (i + 1) if i < self.sats else "" for i in range(12))))
        msgs = max(1, (self.sats + 3) // 4)
        for m in range(msgs):
            groups = []
            for k in range(4):
                i = m * 4 + k
                if i < self.sats:
                    groups.append("%02d,%02d,%03d,%02d" % (i + 1, 10 + i * 3, (i * 40) % 360, 20 + i * 2))
            self.sentence("GPGSV,%d,%d,%02d,%s" % (msgs, m + 1, self.sats, ",".join(groups)))
        knots = kmh / KNOT_KMH
        self.sentence("%sRMC,%s,%s,%s,%s,%s,%s,%.1f,%.1f,%s,,,A" % (t, hms, "A" if valid else "V", lat, self.ns, lon,
                                                                   self.ew, knots, heading, dmy))

    def move(self, kmh, heading):
        dist = kmh / 3.6  # metres in one second
        lat = to_minutes(self.lat) * (-1 if self.ns == "S" else 1)
        lon = to_minutes(self.lon) * (-1 if self.ew == "W" else 1)
        lat += dist * math.cos(math.radians(heading)) / 111195.0
        lon += dist * math.sin(math.radians(heading)) / (111195.0 * max(0.01, math.cos(math.radians(lat))))
        self.ns, self.ew = ("S" if lat < 0 else "N"), ("W" if lon < 0 else "E")
        self.lat, self.lon = to_ddmm(abs(lat)), to_ddmm(abs(lon))

    # ---- input ---------------------------------------------------------------------------
    def poll(self, seconds):
        end = time.time() + seconds
        while True:
            left = end - time.time()
            r, _, _ = select.select([self.fd], [], [], max(0.0, left))
            if r:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if data:
                    self.rx += data
                    self.parse()
            if left <= 0:
                return

    def parse(self):
        while self.rx:
            if self.rx[0] == 0xB5:
                if len(self.rx) < 8:
                    return
                if self.rx[1] != 0x62:
                    self.rx = self.rx[1:]
                    continue
                n = self.rx[4] | self.rx[5] << 8
                if len(self.rx) < 8 + n:
                    return
                frame, self.rx = self.rx[: 8 + n], self.rx[8 + n:]
                ok = ubx_checksum(frame[2:-2]) == (frame[-2], frame[-1])
                self.note("RX UBX %02X %02X len=%d ck=%s" % (frame[2], frame[3], n, "ok" if ok else "bad"))
                if ok and frame[2] != 0x05:
                    self.answer(frame[2], frame[3], frame[6:-2])
            elif self.rx[0:1] == b"$":
                end = self.rx.find(b"\n")
                if end < 0:
                    return
                line, self.rx = self.rx[: end + 1], self.rx[end + 1:]
                self.note("RX NMEA " + line.decode("ascii", "replace").strip())
            else:
                self.rx = self.rx[1:]

    def answer(self, cls, mid, payload=b""):
        if self.ubx_mode == "ack" and self.poll_answer(cls, mid, payload) == "noack":
            return
        if self.ubx_mode == "ack":
            self.send(ubx_frame(0x05, 0x01, [cls, mid]))
            self.note("TX UBX ACK %02X %02X" % (cls, mid))
        elif self.ubx_mode == "nak":
            self.send(ubx_frame(0x05, 0x00, [cls, mid]))
            self.note("TX UBX NAK %02X %02X" % (cls, mid))
        else:
            self.note("TX UBX none %02X %02X" % (cls, mid))

    # Verbs of a line read from standard input that act at once between two epochs; the others
    # (fix, nofix, silent) wait for the scenario's end.
    AT_ONCE = ("start", "pos", "jump", "talker", "sats", "clockstep", "garbage", "cut", "badsum", "nosum", "raw",
               "ubx")

    def pace(self, seconds):
        """A paced wait between epochs, kept to the host's clock (an epoch a second from the first,
        however long sending took: a receiver's clock does not fall behind); lines on standard
        input (--stdin) act meanwhile: a clock step in the middle of a long fix."""
        now = time.time()
        end = (self.due or now) + seconds
        if end < now - 5:
            end = now  # (a host that stalled for long: go on from now)
        self.due = end
        if self.stdin is None:
            self.poll(max(0.0, end - now))
            return
        while True:
            left = end - time.time()
            if left <= 0:
                return
            r, _, _ = select.select([self.stdin], [], [], 0)
            if r:
                data = os.read(self.stdin, 4096)
                if not data:
                    self.stdin = None
                    self.poll(max(0.0, end - time.time()))
                    return
                self.inbuf += data
                while b"\n" in self.inbuf:
                    line, self.inbuf = self.inbuf.split(b"\n", 1)
                    text = line.decode()
                    if text.split()[:1] and text.split()[0] in self.AT_ONCE:
                        self.act(text, False)
                    else:
                        self.later.append(text)
                    print("done", flush=True)
            self.poll(min(0.1, max(0.0, end - time.time())))

    def poll_answer(self, cls, mid, payload):
        """What a u-blox receiver sends before its acknowledgement: the polled message, and a
        port's new settings kept. "noack" when the message is not acknowledged at all (MON)."""
        if (cls, mid) == (0x06, 0x00):  # CFG-PRT
            if len(payload) == 20:
                self.ports[payload[0]] = bytes(payload)
            elif len(payload) == 1:
                port = payload[0]
                cur = self.ports.get(port)
                if cur is None:
                    # UART at 9600 baud, 8N1 (mode bits 0x8D0), UBX+NMEA+RTCM in, UBX+NMEA out.
                    cur = bytes([port, 0, 0, 0]) + (0x8D0).to_bytes(4, "little") + (9600).to_bytes(4, "little") \
                        + (0x07).to_bytes(2, "little") + (0x03).to_bytes(2, "little") + bytes(4)
                self.send(ubx_frame(0x06, 0x00, cur))
                self.note("TX UBX CFG-PRT %02X" % port)
        elif (cls, mid) == (0x06, 0x24) and not payload:  # CFG-NAV5 poll
            nav5 = (0xFFFF).to_bytes(2, "little") + bytes([4, 3]) + bytes(32)  # automotive, auto 2D/3D
            self.send(ubx_frame(0x06, 0x24, nav5))
            self.note("TX UBX CFG-NAV5")
        elif (cls, mid) == (0x0A, 0x04) and not payload:  # MON-VER poll
            ver = b"7.03 (45969)".ljust(30, b"\0") + b"00040007".ljust(10, b"\0")
            self.send(ubx_frame(0x0A, 0x04, ver))
            self.note("TX UBX MON-VER")
            return "noack"
        elif cls == 0x0A:
            return "noack"
        return None

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")
            self.log.flush()

    # ---- scenario ------------------------------------------------------------------------
    def act(self, line, paced):
        line = line.split("#", 1)[0].strip()
        if not line:
            return
        verb, *a = line.split()
        wait = (lambda: self.pace(1.0)) if paced else (lambda: self.poll(0))
        if verb == "start":
            self.t = calendar.timegm(time.strptime(" ".join(a), "%Y-%m-%d %H:%M:%S"))
        elif verb in ("pos", "jump"):
            self.lat, self.ns, self.lon, self.ew = float(a[0]), a[1], float(a[2]), a[3]
        elif verb == "talker":
            self.talker = a[0]
        elif verb == "sats":
            self.sats = int(a[0])
        elif verb in ("fix", "nofix"):
            kmh = float(a[1]) if len(a) > 1 else 0.0
            heading = float(a[2]) if len(a) > 2 else 0.0
            for _ in range(int(a[0])):
                self.epoch(verb == "fix", kmh, heading)
                if verb == "fix" and kmh:
                    self.move(kmh, heading)
                self.t += 1
                wait()
        elif verb == "clockstep":
            self.t += int(a[0])
        elif verb == "garbage":
            rnd = random.Random(int(a[0]))
            self.send(bytes(rnd.choice([x for x in range(256) if x != 0x24]) for _ in range(int(a[0]))))
        elif verb in ("cut", "badsum", "nosum"):
            self.next_mod = verb
        elif verb == "raw":
            self.send((line.split(None, 1)[1] + "\r\n").encode("latin-1"))
        elif verb == "silent":
            if paced:
                self.poll(float(a[0]))
        elif verb == "ubx":
            self.ubx_mode = a[0]
        else:
            raise SystemExit("gps_peer: unknown scenario verb %r" % verb)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True)
    ap.add_argument("--scenario")
    ap.add_argument("--log")
    ap.add_argument("--ubx", default="ack", choices=["ack", "nak", "none"])
    ap.add_argument("--paced", action="store_true")
    ap.add_argument("--stdin", action="store_true")
    args = ap.parse_args()

    # A SIGTERM while the port is made waits until the port can be closed as it should.
    signal.signal(signal.SIGTERM, end_on_term)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    os.set_blocking(master, False)
    name = os.ttyname(slave)
    os.makedirs(os.path.dirname(args.link), exist_ok=True)
    if os.path.lexists(args.link):
        os.unlink(args.link)
    os.symlink(name, args.link)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
        serve(args, master)
    finally:
        # The link goes before the port: a late open fails rather than landing on a pseudo-terminal
        # the system handed out again once this one was closed.
        try:
            if os.readlink(args.link) == name:
                os.unlink(args.link)
        except OSError:
            pass
        os.close(slave)
        os.close(master)


def end_on_term(*_):
    raise SystemExit(0)


def serve(args, master):
    log = open(args.log, "a") if args.log else None
    rcv = Receiver(master, log)
    rcv.ubx_mode = args.ubx
    print("ready", flush=True)
    if args.stdin:
        rcv.stdin = sys.stdin.fileno()
    if args.scenario:
        with open(args.scenario) as f:
            for line in f:
                rcv.act(line, args.paced)
    if not args.stdin:
        while True:
            rcv.poll(1.0)
    for line in rcv.later:
        rcv.act(line, args.paced)
    if rcv.stdin is None:
        return
    # Commands on standard input until it closes, answering UBX frames meanwhile.
    buf = rcv.inbuf
    while True:
        r, _, _ = select.select([sys.stdin.fileno(), master], [], [], 1.0)
        if master in r:
            rcv.poll(0)
        if sys.stdin.fileno() in r:
            data = os.read(sys.stdin.fileno(), 4096)
            if not data:
                break
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                rcv.act(line.decode(), args.paced)
                print("done", flush=True)


if __name__ == "__main__":
    main()

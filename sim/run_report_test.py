#!/usr/bin/env python3
"""The run summary's readers of the test servers' logs (sim/run_report.py), on small hand-made
logs: calls by path with their statuses and the bytes received, commands handed out and completed,
mails stored by the SMTP server and fetched from Dovecot, the relays' totals. A log line cut short
by a server that was killed while writing is left out, not fatal. Also the end-to-end tests' gap
rule: a gap in the recordings, or a second short of frames, is excused only where the simulated
camera reported a host stall."""

import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_common  # noqa: E402
import fleet_server  # noqa: E402
import run_report  # noqa: E402


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    top = tempfile.mkdtemp(prefix="dr-run-report-")
    try:
        init = fleet_server.encode_initialize({"commands": [{"code": 4, "new_driver_id": "D1"}, {"code": 8}]})
        fleet = [
            {"path": "/api/initialize", "method": "POST", "raw_hex": "00" * 80, "response_hex": init.hex()},
            {"path": "/api/uploadDriveData", "method": "POST", "raw_hex": "ab" * 1000, "response_hex": ""},
            {"path": "/firmware.bin", "method": "GET", "status": 206},
        ]
        write(os.path.join(top, "fleet.log"), "".join(json.dumps(e) + "\n" for e in fleet) + '{"path": "/api/upl')
        zlx4 = [
            {"path": "/Initialize", "raw_size": 100, "status": 200,
             "command_sent": {"cmd": 11, "seq": 1, "data": 0, "arg": ""}},
            {"path": "/UploadEvent", "raw_size": 5000, "status": 500},
            {"path": "/UploadEvent", "raw_size": 5000, "status": 200},
            {"path": "/CommandComplete", "raw_size": 40, "status": 200,
             "notes": {"cmd_name": "DEVICEREBOOT", "result_name": "OK"}},
        ]
        write(os.path.join(top, "zlx4.log"), "".join(json.dumps(e) + "\n" for e in zlx4))
        for name in ("0000.json", "0001.json", "0002.json.tmp", "auth.log"):
            write(os.path.join(top, "smtp", name), "{}")
        write(os.path.join(top, "dovecot.log"),
              "Dec 15 03:24:30 pop3(tramo)<1><a>: Info: Disconnected: Logged out top=0/0, retr=2/498, del=2/2, size=4\n"
              "Dec 15 03:24:31 pop3-login: Info: Login: user=<tramo>, method=PLAIN\n"
              "Dec 15 03:24:32 pop3(tramo)<2><b>: Info: Disconnected: Logged out top=0/0, retr=1/249, del=0/0, size=0\n")
        lines = run_report.server_lines({"fleet": [os.path.join(top, "fleet.log")],
                                         "zlx4": [os.path.join(top, "zlx4.log")],
                                         "smtp": [os.path.join(top, "smtp")],
                                         "pop3": [os.path.join(top, "dovecot.log")]})
        want = [
            "uploads (fleet): /api/initialize x1 (no status x1), /api/uploadDriveData x1 (no status x1), "
            "/firmware.bin x1 (206 x1); 1080 bytes received in 3 calls",
            "uploads (zlx4): /CommandComplete x1 (200 x1), /Initialize x1 (200 x1), /UploadEvent x2 (200 x1, 500 x1); "
            "10140 bytes received in 4 calls",
            "mails: 2 sent (SMTP store), 3 fetched (POP3)",
            "commands run: fleet: code 8 x1, new_driver_id x1; zlx4: DEVICEREBOOT x1 sent; completed: DEVICEREBOOT OK x1",
        ]
        if lines != want:
            fail("server lines:\n%s\nexpected:\n%s" % ("\n".join(lines), "\n".join(want)))
        if run_report.server_lines({"fleet": [os.path.join(top, "missing.log")]}) != [
                "uploads (fleet): none; 0 bytes received in 0 calls", "commands run: none"]:
            fail("a missing server log: %r" % run_report.server_lines({"fleet": [os.path.join(top, "missing.log")]}))

        write(os.path.join(top, "root/sim/relay_fleet.log"),
              "03:00:00 LISTEN port=1 target=2\n03:00:01 OPEN id=1\n03:00:02 CUT open=1\n"
              "03:00:02 CLOSE id=1 up=10 down=20 (cut)\n03:00:03 REFUSE id=2 (cut)\n03:00:04 RESTORE\n"
              "03:00:05 TOTAL connections=2 up=10 down=20\n")
        relay = run_report.relay_lines(os.path.join(top, "root"))
        if relay != ["relay fleet: 2 connections, 10 bytes up, 20 down; 1 cuts, 0 silent, 1 restores, "
                     "1 refused while cut"]:
            fail("relay lines: %r" % relay)
    finally:
        shutil.rmtree(top, ignore_errors=True)

    log = ("D__x[1]: frame\nsim camera /dev/video0: host stall, no frames from 1066.966666 to 1069.900000\n"
           "sim camera /dev/video0: host stall, no frames from 2000.0 to 2001.5\n"
           "sim camera /dev/video1: host stall, no frames from 3000.0 to 3009.5\n")
    stalls = e2e_common.host_stalls(log)
    if stalls != [(1066, 1070), (2000, 2002)]:
        fail("host stalls read: %r" % stalls)
    # (gap, excused): missing seconds all within a stall of the front camera (from its first second
    # touched to one past its last).
    table = [((1060, 1062), None), ((1061, 1066), False), ((1065, 1071), True), ((1064, 1071), False),
             ((1065, 1072), False), ((1999, 2003), True), ((1998, 2003), False), ((1999, 2004), False),
             ((2999, 3005), False)]
    for (x, y), excused in table:
        got = e2e_common.gaps([x, y], stalls)
        want = ([], []) if excused is None else ([], [(x, y)]) if excused else ([(x, y)], [])
        if got != want:
            fail("gap %r with stalls %r: %r, expected %r" % ((x, y), stalls, got, want))
        if e2e_common.gaps([x, y])[1]:
            fail("gap %r excused without a stall" % ((x, y),))

    # The recording check's frames per second at 10 frames a second, by the same stalls: each row
    # is the seconds from LO to HI at the full rate but for the counts given, then the seconds
    # found short (or over) and those excused. The first and the last second may be cut.
    rate_table = [
        ((1060, 1075, {1060: 4, 1075: 3}), [], []),
        # The recorder stopped for two seconds in its second second: the camera reported it.
        ((1065, 1075, {1066: 4, 1067: 0, 1068: 0, 1069: 0, 1070: 6}), [],
         [(1066, 4), (1067, 0), (1068, 0), (1069, 0), (1070, 6)]),
        # Frames dropped by the recorder itself, no stall reported: a real gap, however short.
        ((1060, 1064, {1061: 4}), [(1061, 4)], []),
        ((1060, 1064, {1062: 9}), [(1062, 9)], []),
        ((1060, 1064, {1062: 0}), [(1062, 0)], []),
        # Not a second beside a stall more: neither the one before it nor the second after its end.
        ((1063, 1075, {1065: 9, 1068: 2, 1071: 8}), [(1065, 9), (1071, 8)], [(1068, 2)]),
        # Never a frame too many, in a stall or not; the edges neither.
        ((1066, 1072, {1067: 11, 1066: 12}), [(1066, 12), (1067, 11)], []),
        # The rear camera's stall does not excuse the front.
        ((2998, 3006, {3001: 3}), [(3001, 3)], []),
        ((1998, 2005, {2000: 5, 2001: 0, 2002: 9}), [], [(2000, 5), (2001, 0), (2002, 9)]),
    ]
    for (lo, hi, counts), bad, excused in rate_table:
        times = [t for t in range(lo, hi + 1) for _ in range(counts.get(t, 10))]
        got = e2e_common.rate_seconds(times, 10, stalls)
        if got != (bad, excused):
            fail("frames per second %r with stalls %r: %r, expected %r" % (counts, stalls, got, (bad, excused)))
        if e2e_common.rate_seconds(times, 10)[1]:
            fail("frames per second %r excused without a stall" % (counts,))
    print("ok")


if __name__ == "__main__":
    main()

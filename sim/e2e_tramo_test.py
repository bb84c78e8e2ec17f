#!/usr/bin/env python3
"""End to end: the notification service. The recorder runs on the simulated board with the real
net_tramo (board-sim --net-tramo), the HE910 modem peer, a real SMTP server (aiosmtpd,
net_tramo/tests/smtp_server.py) and Dovecot's POP3 server, both on loopback ports chosen now.

Default mode (sim/scenarios/tramo/e2e_tramo_shock.scn): a shock played by the G-sensor device
must bring the SMTP server the G-sensor alert mail (HTML) for ann and bob and the event mail for
ann (G-sensor notify flag on) with its MP4 clip (ffprobe) and KML track (xmllint).

--command (sim/scenarios/tramo/e2e_tramo_command.scn): a command mail from ann, put into the
POP3 mailbox before the start, is fetched and answered with exactly one reply to ann.

  e2e_tramo_test.py --recorder PATH --peer PATH --net-tramo PATH [--command] [--ffprobe PATH]
"""

import argparse
import email
import email.policy
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "net_tramo", "tests")
sys.path.insert(0, TESTS)
sys.path.insert(0, HERE)
from e2e_common import cleanup  # noqa: E402
from mail_parts import parts  # noqa: E402
from mail_servers import Dovecot, ServerError, received, start_smtp, stop  # noqa: E402

DEVICE, ANN, BOB = "rz6@device.test", "ann@fleet.test", "bob@fleet.test"


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check_shock(mails, top, ffprobe):
    alerts = [m for m in mails if "ALERT >" in parts(m["data"].encode("latin-1"))["subject"]]
    events = [m for m in mails if parts(m["data"].encode("latin-1"))["subject"].startswith("ID >")]
    if len(alerts) != 1 or len(events) != 1:
        fail("%d alert and %d event mails, expected one each: %r" % (
            len(alerts), len(events), [parts(m["data"].encode("latin-1"))["subject"] for m in mails]))

    # The G-sensor alert: HTML, to both users who asked for it.
    a = parts(alerts[0]["data"].encode("latin-1"))
    if sorted(alerts[0]["rcpt"]) != [ANN, BOB] or alerts[0]["from"] != DEVICE:
        fail("alert mail from %s to %r" % (alerts[0]["from"], alerts[0]["rcpt"]))
    if "GSENSOR" not in a["html"] or "<html>" not in a["html"] or a["defects"]:
        fail("alert mail body %r, defects %r" % (a["html"], a["defects"]))
    print("alert mail: %s to %s" % (a["subject"], ", ".join(alerts[0]["rcpt"])))

    # The event mail: to ann only, type G, its clip and track attached.
    folder = os.path.join(top, "parts")
    os.makedirs(folder)
    e = parts(events[0]["data"].encode("latin-1"), folder)
    if events[0]["rcpt"] != [ANN] or " > G > " not in e["subject"] or e["defects"]:
        fail("event mail %r to %r, defects %r" % (e["subject"], events[0]["rcpt"], e["defects"]))
    if "Type: G<br/>" not in e["html"] or "mailto:%s?subject=R_>_" % DEVICE not in e["html"]:
        fail("event mail body %r" % e["html"])
    kinds = {ctype: (name, cid, size) for name, ctype, cid, size in e["attachments"]}
    mp4 = kinds.get("video/mp4")
    kml = kinds.get("application/vnd.google-earth.kml+xml")
    if not mp4 or not kml or not mp4[0].endswith(".mp4") or kml[1] != kml[0] or mp4[2] == 0:
        fail("event mail attachments %r" % e["attachments"])
    probe = subprocess.run([ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "json",
                            os.path.join(folder, mp4[0])], capture_output=True, text=True)
    streams = json.loads(probe.stdout or "{}").get("streams", [])
    if probe.returncode != 0 or len(streams) != 1 or int(streams[0].get("nb_read_frames", 0)) < 5:
        fail("ffprobe of the clip: status %d, %r %s" % (probe.returncode, streams, probe.stderr))
    lint = subprocess.run(["xmllint", "--noout", os.path.join(folder, kml[0])], capture_output=True, text=True)
    with open(os.path.join(folder, kml[0]), encoding="utf-8") as f:
        marks = f.read().count("<Placemark")
    if lint.returncode != 0 or marks < 5:
        fail("the track: xmllint %d %s, %d placemarks" % (lint.returncode, lint.stderr, marks))
    s = streams[0]
    print("event mail: %s to %s; clip %s: %s %sx%s, %s frames; track %s: valid, %d placemarks" % (
        e["subject"], ANN, mp4[0], s["codec_name"], s["width"], s["height"], s["nb_read_frames"], kml[0], marks))


COMMAND_ID = "<cmd-1@fleet.test>"


def command_mail():
    return ("From: Ann <%s>\r\nTo: <%s>\r\nSubject: I_>_001234\r\nMessage-ID: %s\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nsystem information, please\r\n" % (
                ANN, DEVICE, COMMAND_ID)).encode()


def check_command(mails):
    if len(mails) != 1:
        fail("%d mails for one command, expected one reply" % len(mails))
    m = mails[0]
    p = parts(m["data"].encode("latin-1"))
    msg = email.message_from_bytes(m["data"].encode("latin-1"), policy=email.policy.default)
    in_reply_to = str(msg["In-Reply-To"] or "").strip().strip("<>")
    if m["rcpt"] != [ANN] or m["from"] != DEVICE or in_reply_to != COMMAND_ID.strip("<>") or p["defects"]:
        fail("reply from %s to %r, in reply to %r, defects %r" % (m["from"], m["rcpt"], msg["In-Reply-To"],
                                                                  p["defects"]))
    print("command answered: %s to %s, attachments %r" % (p["subject"], ANN, [a[0] for a in p["attachments"]]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--net-tramo", required=True)
    ap.add_argument("--ffprobe", default="ffprobe")
    ap.add_argument("--command", action="store_true", help="the command-mail run")
    args = ap.parse_args()

    top = tempfile.mkdtemp(prefix="dr-e2e-tramo-")
    smtp = None
    dovecot = Dovecot(top)
    try:
        store = os.path.join(top, "smtp")
        try:
            smtp, smtp_port = start_smtp(store)
            pop3_port = dovecot.start().port
        except ServerError as e:
            fail(str(e))
        if args.command:
            dovecot.deliver("1.M1.e2e", command_mail())
        name = "e2e_tramo_command.scn" if args.command else "e2e_tramo_shock.scn"
        with open(os.path.join(HERE, "scenarios", "tramo", name), encoding="utf-8") as f:
            text = f.read()
        text = text.replace("@SMTP_PORT@", str(smtp_port)).replace("@POP3_PORT@", str(pop3_port))
        text = text.replace("@STORE@", store)
        scenario = os.path.join(top, name)
        with open(scenario, "w", encoding="utf-8") as f:
            f.write(text)
        run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", args.recorder,
                              "--peer", args.peer, "--net-tramo", args.net_tramo, "--scenario", scenario,
                              "--root", os.path.join(top, "root"), "--keep"])
        if run.returncode != 0:
            fail("the run failed (%d)" % run.returncode)
        mails = received(store)
        if args.command:
            check_command(mails)
        else:
            check_shock(mails, top, args.ffprobe)
    finally:
        stop(smtp)
        dovecot.stop()
    cleanup(top)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Whole system: the recorder with the real net_tramo on the simulated board, over the simulated
modem link (HE910 modem peer, simulated pppd), with the real SMTP server (aiosmtpd,
net_tramo/tests/smtp_server.py) and Dovecot's POP3 server reached through board-sim's relays, so
that a scenario can cut the link, slow it down, and switch the SMTP server's answers through its
control file.

--scenario drive (sim/scenarios/system/tramo_drive.scn, the default): a shock while the link is down. What net_tramo
queued on the card while it waited (the alert mail, the event mail with its clip and track, the
SMS) must reach the servers once the link is back, each mail exactly once and byte for byte as the
card held it, and the card's outbox must be empty at the end.

--scenario command (sim/scenarios/system/tramo_command.scn): a system-information request from ann waits
in the POP3 mailbox; the SMTP server refuses its reply for good, so the reply is moved to the
card's trash and never sent. Then a settings mail (new VEHICLE_ID) arrives while the server
answers 451: the recorder installs the settings and reboots, and the reply kept on the card goes
out in the next boot, once.

--scenario stall (sim/scenarios/system/tramo_stall.scn): a shock while the SMTP server stops
answering before the alert mail's data. net_tramo must give the transfer up (its stall limit), keep
the mail, and send it with the rest once the next pass through the inbox lists the outbox again (a
stranger's mail put into the mailbox while the transfer is held): each mail received once.

  e2e_system_tramo_test.py --recorder PATH --peer PATH --net-tramo PATH [--scenario drive|command|stall]
                           [--ffprobe PATH]
"""

import argparse
import base64
import email
import email.policy
import glob
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from board_sim import ini_apply  # noqa: E402
from e2e_tramo_test import ANN, DEVICE, check_shock, fail  # noqa: E402
from e2e_common import cleanup  # noqa: E402
from mail_servers import TESTS, Dovecot, ServerError, received, start_smtp, stop  # noqa: E402
sys.path.insert(0, TESTS)
from mail_parts import parts  # noqa: E402

INFO_ID, SETTING_ID = "<info-1@fleet.test>", "<setting-1@fleet.test>"
NEW_VEHICLE = "SIMCAR42"
STRANGER = "eve@elsewhere.test"


def command_mail(subject, message_id, attachment=None, sender="Ann <%s>" % ANN):
    """A command mail from ann (or SENDER); with ATTACHMENT (bytes) a multipart mail carrying it as
    setting.ini."""
    head = ("From: %s\r\nTo: <%s>\r\nSubject: %s\r\nMessage-ID: %s\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" % (sender, DEVICE, subject, message_id))
    if attachment is None:
        return (head + "Content-Type: text/plain; charset=utf-8\r\n\r\nplease\r\n").encode()
    b = "----sys-tramo-boundary"
    body = base64.encodebytes(attachment).decode().replace("\n", "\r\n")
    return (head + 'Content-Type: multipart/mixed; boundary="%s"\r\n\r\n'
            "--%s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nnew settings\r\n"
            '--%s\r\nContent-Type: text/plain; name="setting.ini"\r\n'
            'Content-Disposition: attachment; filename="setting.ini"\r\n'
            "Content-Transfer-Encoding: base64\r\n\r\n%s--%s--\r\n" % (b, b, b, body, b)).encode()


def wait_for(path, text, proc):
    """Waits until the host file PATH holds TEXT; False when the run ended first."""
    while proc.poll() is None:
        try:
            with open(path) as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def deliver_later(path, text, name, make_mail, dovecot, proc, out):
    """Once the host file PATH holds TEXT, puts the mail MAKE_MAIL() returns into the mailbox as
    NAME. OUT gets "delivered" or what went wrong."""
    try:
        if not wait_for(path, text, proc):
            out.append("the run ended before %s held %r" % (os.path.basename(path), text))
            return
        dovecot.deliver(name, make_mail())
        out.append("delivered")
    except Exception as e:  # reported by the main thread, which fails the test
        out.append("the mail could not be delivered: %r" % e)


def settings_mail(root):
    """The settings mail: the card's settings with VEHICLE_ID changed."""
    with open(os.path.join(root, "mnt/mmc0/config/setting.ini"), encoding="utf-8", newline="") as f:
        current = f.read()
    new = ini_apply(current, [("SYSTEM_INFO", "VEHICLE_ID", NEW_VEHICLE)]).encode()
    return command_mail("S_>_001234", SETTING_ID, new)


def mail_files(folder):
    return sorted(glob.glob(os.path.join(folder, "????_*.eml")))


def body(path):
    with open(path, "rb") as f:
        return f.read()


def check_drive(mails, root, top, ffprobe):
    check_shock(mails, top, ffprobe)
    # What the card kept while the link was down is what the server received, byte for byte
    # (the outbox file is the mail's data as sent), and each mail came once.
    kept = mail_files(os.path.join(root, "sim/snapshot/down/mnt/mmc0/tmp/outbox"))
    sent = [m["data"].encode("latin-1").rstrip(b"\r\n") for m in mails]
    held = [body(p).rstrip(b"\r\n") for p in kept]
    if sorted(sent) != sorted(held):
        fail("the card's outbox while the link was down (%r) differs from the mails received (%d)" % (
            [os.path.basename(p) for p in kept], len(mails)))
    sms = glob.glob(os.path.join(root, "sim/snapshot/down/mnt/mmc0/tmp/outbox/????_*.sms"))
    if len(sms) != 1:
        fail("%d SMS files kept while the link was down, expected the alert's one" % len(sms))
    check_sms(root)
    left = glob.glob(os.path.join(root, "mnt/mmc0/tmp/outbox/*"))
    if left:
        fail("the outbox still holds %r" % left)
    print("store and forward: %d mails and 1 SMS kept on the card while the link was down (%s), "
          "each received once and as kept" % (len(kept), ", ".join(os.path.basename(p) for p in kept + sms)))


def check_sms(root):
    """The SMS went to the modem once, for ann's number (+15550100: international, semi-octets)."""
    with open(os.path.join(root, "sim/modem_peer.log")) as f:
        taken = [line.split()[2] for line in f if line.startswith("SMS ")]
    if len(taken) != 1 or "089151551000" not in taken[0]:
        fail("SMS handed to the modem: %r, expected one to +15550100" % taken)


def check_stall(mails, root, store, top, ffprobe, dovecot):
    # The held transfer stored nothing; the alert mail went out again once, with the others.
    check_shock(mails, top, ffprobe)
    if len(mails) != 2:
        fail("%d mails received, expected the alert mail and the event mail: %r" % (
            len(mails), [parts(m["data"].encode("latin-1"))["subject"] for m in mails]))
    check_sms(root)
    # The stranger's mail was taken from the mailbox (and, unanswered, left no mail of its own).
    if dovecot.left():
        fail("mails left in the POP3 mailbox: %r" % dovecot.left())
    with open(os.path.join(store, "refused.log")) as f:
        refused = f.read().split("\n")
    if [r for r in refused if r] != ["MAIL hold"]:
        fail("the server's held and refused answers: %r" % refused)
    left = glob.glob(os.path.join(root, "mnt/mmc0/tmp/outbox/*"))
    if left:
        fail("the outbox still holds %r" % left)
    print("stall: the held alert mail was given up, kept and sent again once after the pass through the inbox, "
          "with the event mail and the SMS")


def reply_to(mail_bytes):
    msg = email.message_from_bytes(mail_bytes, policy=email.policy.default)
    return str(msg["In-Reply-To"] or "").strip()


def check_command(mails, root, store, dovecot):
    with open(os.path.join(store, "refused.log")) as f:
        refused = f.read().split()
    refused = [" ".join(refused[i:i + 2]) for i in range(0, len(refused), 2)]
    # The refused reply is not tried again. A failed mail waits for the next trigger: the settings
    # reply meets the busy server once, and once more when the boot-on's trigger is still pending
    # as the thread goes idle, and then waits for the next boot.
    if refused[:1] != ["DATA 554"] or refused[1:] not in ([], ["MAIL 451"], ["MAIL 451"] * 2):
        fail("the server's refusals: %r" % refused)
    # The refused reply is in the card's trash, never sent.
    trashed = mail_files(os.path.join(root, "mnt/mmc0/tmp/trash"))
    infos = [p for p in trashed if reply_to(body(p)) == INFO_ID]
    if len(infos) != 1 or "INFO >" not in parts(body(infos[0]))["subject"]:
        fail("the trash holds %r, expected the refused system-information reply" % trashed)
    # The settings reply, kept across the reboot, went out once; nothing else did.
    if len(mails) != 1:
        fail("%d mails received, expected the settings reply alone: %r" % (
            len(mails), [parts(m["data"].encode("latin-1"))["subject"] for m in mails]))
    data = mails[0]["data"].encode("latin-1")
    p = parts(data)
    if mails[0]["rcpt"] != [ANN] or reply_to(data) != SETTING_ID or "UPDATE SETTING" not in p["html"]:
        fail("settings reply %r to %r in reply to %r: %r" % (p["subject"], mails[0]["rcpt"], reply_to(data),
                                                             p["html"]))
    if dovecot.left():
        fail("mails left in the POP3 mailbox: %r" % dovecot.left())
    if mail_files(os.path.join(root, "mnt/mmc0/tmp/outbox")):
        fail("the outbox still holds %r" % mail_files(os.path.join(root, "mnt/mmc0/tmp/outbox")))
    print("commands: the refused reply %s in the trash; server refusals %s; settings reply %s sent in "
          "the next boot" % (os.path.basename(infos[0]), ", ".join(refused), p["subject"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--net-tramo", required=True)
    ap.add_argument("--ffprobe", default="ffprobe")
    ap.add_argument("--scenario", choices=["drive", "command", "stall"], default="drive")
    args = ap.parse_args()

    top = tempfile.mkdtemp(prefix="dr-sys-tramo-")
    root = os.path.join(top, "root")
    store, control = os.path.join(top, "smtp"), os.path.join(top, "smtp_control")
    smtp = None
    dovecot = Dovecot(top)
    try:
        try:
            smtp, smtp_port = start_smtp(store, ["--control", control])
            dovecot.start()
        except ServerError as e:
            fail(str(e))
        command = args.scenario == "command"
        if command:
            dovecot.deliver("1.M1.e2e", command_mail("I_>_001234", INFO_ID))
        name = "tramo_%s.scn" % args.scenario
        with open(os.path.join(HERE, "scenarios", "system", name), encoding="utf-8") as f:
            text = f.read().replace("@STORE@", store).replace("@CONTROL@", control)
            text = text.replace("@ROOT@", root)
        scenario = os.path.join(top, name)
        with open(scenario, "w", encoding="utf-8") as f:
            f.write(text)
        cmd = [sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", args.recorder,
               "--peer", args.peer, "--net-tramo", args.net_tramo, "--scenario", scenario, "--root", root, "--keep",
               "--relay", "smtp=%d" % smtp_port, "--relay", "pop3=%d" % dovecot.port,
               "--server-log", "smtp=" + store, "--server-log", "pop3=" + dovecot.log]
        run = subprocess.Popen(cmd)
        delivered = []
        helper = None
        if command:
            # Once the server answers 451 (the scenario switches it after the first reply's
            # refusal): the settings reply can only be made after that and meets the busy server.
            helper = threading.Thread(target=deliver_later, args=(
                control, "451", "2.M2.e2e", lambda: settings_mail(root), dovecot, run, delivered))
        elif args.scenario == "stall":
            # While the server holds the alert mail's transfer: the stranger's mail is there for
            # the mailbox check that follows its failure, and the pass through the inbox lists the
            # outbox again.
            helper = threading.Thread(target=deliver_later, args=(
                os.path.join(store, "refused.log"), "MAIL hold", "3.M3.e2e",
                lambda: command_mail("hello", "<stranger-1@elsewhere.test>", sender="Eve <%s>" % STRANGER),
                dovecot, run, delivered))
        if helper:
            helper.start()
        rc = run.wait()
        if helper:
            helper.join()
        if rc != 0:
            fail("the run failed (%d)" % rc)
        if helper and delivered != ["delivered"]:
            fail("the mail put into the mailbox: %s" % (delivered or ["never delivered"])[0])
        mails = received(store)
        if command:
            check_command(mails, root, store, dovecot)
        elif args.scenario == "stall":
            check_stall(mails, root, store, top, args.ffprobe, dovecot)
        else:
            check_drive(mails, root, top, args.ffprobe)
    finally:
        stop(smtp)
        dovecot.stop()
    cleanup(top)


if __name__ == "__main__":
    main()

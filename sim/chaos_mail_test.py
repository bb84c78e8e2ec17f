#!/usr/bin/env python3
"""The command-mail check of the random whole-system runs (sim/chaos_mail.py) on evidence made
here: a run's folder with the mailbox, the SMTP server's store, the cards and the boots' output."""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import chaos  # noqa: E402
import chaos_mail  # noqa: E402
from mail_servers import TESTS  # noqa: E402

MID = chaos_mail.command_id(7)
NAME = "1.M7.chaos"


def reply(to_id, rcpt="ann@fleet.test", unique="0123abcd"):
    return ("From: <rz6@device.test>\r\nTo: <%s>\r\nSubject: RE: I_>_****\r\nMessage-ID: <%s@device.test>\r\n"
            "In-Reply-To: %s\r\nReferences: %s\r\nMIME-Version: 1.0\r\n\r\nbody\r\n" % (rcpt, unique, to_id, to_id))


class CommandCheck(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="chaos-mail-")
        self.root = os.path.join(self.top, "root")
        self.store = os.path.join(self.top, "smtp")
        for d in ("sim", "mnt/mmc0/tmp/outbox", "mnt/mmc0/tmp/inbox", "mnt/mmc0/tmp/trash"):
            os.makedirs(os.path.join(self.root, d))
        os.makedirs(self.store)
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.top, "dovecot/Maildir", sub))
        with open(os.path.join(self.top, chaos_mail.COMMAND_FILE), "w") as f:
            json.dump({"message_id": MID, "name": NAME}, f)
        self.plan = chaos.Plan(7)
        self.plan.service, self.plan.cards = "tramo", 1
        self.sampler = chaos.Sampler(self.root)
        self.sampler.clock = 0.0

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def run_of(self, outs, on_server=False, stored=(), outbox=(), inbox=(), ends=None, healthy=True, steps=(),
               stored_in=(), retrieved=(), notes=(), lasts=25, syslog="", refused=(), trouble=False):
        """The evidence of a run of len(OUTS) boots (each boot's output, each LASTS s long), the
        last the healthy one: the replies STORED in the boots STORED_IN, Dovecot's retrievals in
        the boots RETRIEVED, STEPS ((text, tag) each) in the plan's first boot, board-sim's NOTES."""
        # Boot N starts at T0 + 1000 N; Dovecot's log names no year, so one in this year.
        t0 = time.mktime((time.localtime().tm_year, 1, 2, 0, 0, 0, 0, 0, -1)) if retrieved else 0.0
        if retrieved:
            os.makedirs(os.path.join(self.top, "dovecot/log"))
            with open(os.path.join(self.top, "dovecot/log/dovecot.log"), "w") as f:
                for boot in retrieved:
                    f.write("%s pop3(tramo)<1><x>: Info: Disconnected: Logged out top=0/0, retr=1/236, del=1/1, "
                            "size=220\n" % time.strftime("%b %d %H:%M:%S", time.localtime(t0 + 1000.0 * boot + 5)))
        if on_server:
            with open(os.path.join(self.top, "dovecot/Maildir/new", NAME), "w") as f:
                f.write("Message-ID: %s\r\n\r\nplease\r\n" % MID)
        for i, data in enumerate(stored):
            with open(os.path.join(self.store, "%04d.json" % i), "w") as f:
                # The envelope's recipient as the mail's To names it.
                json.dump({"rcpt": [data.split("To: <", 1)[1].split(">", 1)[0]], "data": data}, f)
            if stored_in:
                at = t0 + 1000.0 * stored_in[i] + 500
                os.utime(os.path.join(self.store, "%04d.json" % i), (at, at))
        for folder, mails in (("outbox", outbox), ("inbox", inbox)):
            for name, data in mails:
                with open(os.path.join(self.root, "mnt/mmc0/tmp", folder, name), "w") as f:
                    f.write(data)
                # Fetched early in the first boot (the boots' logs are written now, their ends).
                os.utime(os.path.join(self.root, "mnt/mmc0/tmp", folder, name), (t0 + 1001.0, t0 + 1001.0))
        for boot, text in enumerate(outs, 1):
            with open(os.path.join(self.root, "sim/recorder.log" if boot == 1 else "sim/recorder.%d.log" % boot),
                      "w") as f:
                f.write(text)
            self.sampler.boot_start[boot] = t0 + 1000.0 * boot
            os.utime(f.name, (t0 + 1000.0 * boot + lasts,) * 2)
        for text, tag in steps:
            self.plan.add(text, tag)
        os.makedirs(os.path.join(self.root, "sim/card"), exist_ok=True)
        with open(os.path.join(self.root, "sim/card/mmc0.refused"), "w") as f:
            f.writelines("%f 4242 -1 write EIO %s\n" % (t0 + 1000.0 + at, path) for at, path in refused)
        if trouble:
            self.sampler.trouble[0] = [(0.0, True)]
        os.makedirs(os.path.join(self.root, "var/log"), exist_ok=True)
        with open(os.path.join(self.root, "var/log/messages"), "w") as f:
            f.write(syslog)
        if healthy:
            self.sampler.snapshots["healthy"] = t0 + 1000.0 * len(outs) + 20
            self.sampler.mark_out["healthy"] = [len(outs), 0]
        ends = ends or ["user break"] * len(outs)
        summary = "boots: %d (%s)\n" % (len(outs), "; ".join("%d: %s, status 0" % (i + 1, e)
                                                           for i, e in enumerate(ends)))
        summary += "".join(n + "\n" for n in notes)
        return chaos.Evidence(self.plan, self.root, summary, self.sampler, None, self.store)

    def test_cases(self):
        fetched = "Check pop3\nparsing email /tmp/network/inbox/0000_ab.eml\n"
        waiting = "Wait for network connection\n"
        failed_check = "Check pop3\npop3 fail\n"
        net_started = "Info(recorder) network program: /opt/app/net_tramo started, pid 4242 (service type 2)\n"
        twice = [reply(MID, unique="a1"), reply(MID, unique="b2")]
        cases = [
            # (what, run, failure expected: a text it holds, or None)
            ("answered", dict(outs=[fetched], stored=[reply(MID)]), None),
            ("answered, reply to another address", dict(outs=[fetched], stored=[reply(MID, "eve@x.test")]),
             "not to the user's address"),
            ("answered twice, no trouble recorded", dict(outs=[fetched, fetched], stored=[
                reply(MID, unique="a1"), reply(MID, unique="b2")]), "answered 2 times"),
            ("answered twice, the first boot cut", dict(outs=[fetched, fetched], ends=["power cut", "user break"],
                                                        stored=twice, stored_in=[1, 2]), None),
            # A cut before the first answer cannot have lost the id the second answer shows lost.
            ("answered twice, a cut only before the first answer", dict(
                outs=[fetched, fetched, fetched], ends=["power cut", "user break", "user break"], stored=twice,
                stored_in=[2, 3]), "answered 2 times"),
            ("fetched, never answered", dict(outs=[fetched]), "never answered"),
            ("fetched, another mail's reply only", dict(outs=[fetched], stored=[reply("<other@x.test>")]),
             "never answered"),
            ("fetched, reply still in the outbox", dict(outs=[fetched], outbox=[("0003_cd.eml", reply(MID))]), None),
            # Card trouble excuses it only in the mail folders (the inbox's lists too).
            ("fetched, the card refused the outbox's calls", dict(
                outs=[fetched], refused=[(5.0, "/mnt/mmc0/tmp/outbox/0001_cd.eml")]), None),
            ("fetched, the card refused the handled ids' calls", dict(
                outs=[fetched], refused=[(5.0, "/mnt/mmc0/tmp/inbox.uidl")]), None),
            ("fetched, the card refused calls elsewhere only", dict(
                outs=[fetched], refused=[(5.0, "/mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt")]),
             "never answered"),
            ("fetched, its card had a fault that refused nothing", dict(outs=[fetched], trouble=True),
             "never answered"),
            ("fetched, the boot cut", dict(outs=[fetched, "Check pop3\n"], ends=["power cut", "user break"]), None),
            ("fetched in the boot cut only", dict(outs=[fetched, "Check pop3\n"], ends=["power cut", "user break"],
                                                  retrieved=[1]), None),
            ("fetched, its boot cut long after", dict(outs=[fetched, "Check pop3\n"], ends=["power cut", "user break"],
                                                      retrieved=[1], lasts=300), "never answered"),
            # Another boot's network program could not queue a mail: nothing of this fetch.
            ("fetched, an earlier boot's program could not queue a mail", dict(
                outs=[net_started.replace("4242", "4141"), net_started + "Check pop3\n"], retrieved=[2],
                syslog="Dec 18 12:08:10 net_tramo[4141]: file create fail /tmp/network/outbox/0000_86.eml\n"),
             "never answered"),
            ("fetched, its own program could not queue the reply", dict(
                outs=[net_started.replace("4242", "4141"), net_started + "Check pop3\n"], retrieved=[2],
                syslog="Dec 18 12:08:10 net_tramo[4242]: file create fail /tmp/network/outbox/0000_86.eml\n"), None),
            # Left on the server by the cut, fetched again in the healthy boot: that boot is judged.
            ("fetched in the boot cut, again in the healthy boot, never answered", dict(
                outs=[fetched, fetched], ends=["power cut", "user break"], retrieved=[1, 2], on_server=True),
             "never answered"),
            ("fetched, the network program killed", dict(
                outs=[net_started + fetched], steps=[("kill_net KILL", ("kill", None))],
                notes=["note: net_tramo (pid 4242) got SIGKILL"]), None),
            ("fetched, the kill step skipped", dict(
                outs=[net_started + fetched], steps=[("kill_net KILL", ("kill", None))],
                notes=["note: step 1 (kill_net) skipped: the recorder has ended"]), "never answered"),
            ("fetched, another boot's network program killed", dict(
                outs=[net_started.replace("4242", "4141") + fetched], notes=["note: net_tramo (pid 4242) got SIGKILL"]),
             "never answered"),
            # The plan's last link line tells nothing of the end: the runs always end with the link up.
            ("fetched, the plan's link down", dict(outs=[fetched], steps=[("link down", None)]), "never answered"),
            # Each mailbox check takes up what waits in the inbox: a parse that failed with no card
            # trouble is the fault; a boot that ended right after the fetch, with no check after it, is not.
            ("fetched, still in the inbox, parse failed", dict(
                outs=["Check pop3\nparsing email /tmp/network/inbox/0000_ab.eml\n"
                      "Upload fail /tmp/network/inbox/0000_ab.eml\n"],
                inbox=[("0000_ab.eml", "Message-ID: %s\r\n\r\nplease\r\n" % MID)]), "never answered"),
            ("fetched right before its boot ended, still in the inbox", dict(
                outs=[fetched, waiting], lasts=5,
                inbox=[("0000_ab.eml", "Message-ID: %s\r\n\r\nplease\r\n" % MID)]), None),
            ("fetched right before its boot ended, still in the inbox after a later check", dict(
                outs=[fetched, "Check pop3\n"], lasts=5,
                inbox=[("0000_ab.eml", "Message-ID: %s\r\n\r\nplease\r\n" % MID)]), "never answered"),
            ("fetched, still in the inbox, never parsed", dict(
                outs=["Check pop3\n"], inbox=[("0000_ab.eml", "Message-ID: %s\r\n\r\nplease\r\n" % MID)]),
             "never answered"),
            ("never fetched, the link never up", dict(outs=[waiting, waiting], on_server=True), None),
            ("never fetched, the earlier checks failed, the link never up in the healthy boot", dict(
                outs=[failed_check, waiting], on_server=True), None),
            ("never fetched, a check ended well", dict(outs=["Check pop3\n", waiting], on_server=True),
             "ended well"),
            ("never fetched, the check cut by the boot's power cut", dict(
                outs=["Check pop3\n", waiting], on_server=True, ends=["power cut", "user break"]), None),
            ("never fetched, every check of the healthy boot failed", dict(
                outs=[waiting, failed_check], on_server=True), "every mailbox check of the healthy boot"),
            ("never fetched, the healthy boot never tried", dict(outs=[waiting, "Record Status Change : [ON]\n"],
                                                                 on_server=True), "no mailbox check"),
        ]
        for what, run, want in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                got = chaos_mail.check_commands(self.run_of(**run))
                if want is None:
                    self.assertEqual(got, [])
                else:
                    self.assertTrue(got and all(want in g for g in got[:1]), got)

    def test_no_command_mail_no_verdict(self):
        os.remove(os.path.join(self.top, chaos_mail.COMMAND_FILE))
        self.assertEqual(chaos_mail.check_commands(self.run_of(["Check pop3\n"], on_server=True)), [])


class SmtpControl(unittest.TestCase):
    """The control file's lines as the SMTP server reads them: each refusal drawn is a temporary one
    at its stage, and the normal text gives normal service again."""

    def test_refusals_and_normal_service(self):
        import smtplib
        top = tempfile.mkdtemp(prefix="chaos-smtp-")
        control, store = os.path.join(top, chaos_mail.SMTP_CONTROL), os.path.join(top, "smtp")
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(TESTS, "smtp_server.py"), "--store", store,
                                 "--mode", "plain", "--control", control], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        try:
            port = int(proc.stdout.readline().split()[1])
            drawn = {chaos_mail.smtp_refusal(random.Random(s)) for s in range(200)}
            self.assertEqual(drawn, set(chaos_mail.SMTP_REFUSALS))
            for line in sorted(drawn) + [None]:
                # As board-sim's host_file writes it: the text and a line end.
                with open(control, "w") as f:
                    f.write((chaos_mail.SMTP_NORMAL if line is None else line) + "\n")
                with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
                    try:
                        s.sendmail("rz6@device.test", ["ann@fleet.test"], b"Subject: x\r\n\r\nbody\r\n")
                        code = 250
                    except smtplib.SMTPSenderRefused as e:
                        code = e.smtp_code
                    except smtplib.SMTPRecipientsRefused as e:
                        code = list(e.recipients.values())[0][0]
                    except smtplib.SMTPDataError as e:
                        code = e.smtp_code
                with self.subTest(line):
                    if line is None:
                        self.assertEqual(code, 250)
                    else:
                        self.assertEqual(code, int(line.split()[1]))
                        self.assertTrue(400 <= code < 500, line)
            stored = [n for n in os.listdir(store) if n.endswith(".json")]
            self.assertEqual(len(stored), 1)  # the refused data is never stored
        finally:
            proc.terminate()
            proc.wait()
            proc.stdout.close()
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

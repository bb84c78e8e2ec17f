#!/usr/bin/env python3
"""The checks of the random whole-system runs (sim/chaos.py) on evidence made here: each finds
the fault it exists for, and lets the same evidence pass without it."""

import calendar
import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chaos  # noqa: E402
from e2e_common import RefusingPort  # noqa: E402
from mdt_reader import DATA_ID, FRAME_ID, MDT_ID, REC_END, REC_VIDEO  # noqa: E402


def mdt_bytes(records=3, closed=True, frames=None):
    """A recording as the format lays it out: file header, data header, frame records of video
    (channel 0, or FRAMES: (channel, time) each) with a small payload each, and an end record when
    closed."""
    head = bytearray(36)
    struct.pack_into("<IB", head, 0, MDT_ID, 2)
    head[22:25] = b"mdt"
    data = bytearray(234)
    struct.pack_into("<I", data, 0, DATA_ID)
    out = bytearray(head + data)
    frames = frames if frames is not None else [(0, 1000 + i) for i in range(records)]
    kinds = [(REC_VIDEO, ch, t) for ch, t in frames]
    if closed:
        kinds.append((REC_END, 0, frames[-1][1] if frames else 0))
    for rtype, chan, t in kinds:
        payload = b"\x00\x00\x00\x01frame" if rtype == REC_VIDEO else b""
        rec = bytearray(117)
        pos = len(out)
        struct.pack_into("<IB3xBIII", rec, 0, FRAME_ID, 4, rtype, pos + 117, len(payload), t)
        struct.pack_into("<BBBHH", rec, 35, 1, chan, 2, 640, 480)
        out += rec + payload
    return bytes(out)


class Fixture(unittest.TestCase):
    """A root with the logs of BOOTS boots and a plan of as many, each ended by its TERM."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="chaos-checks-")
        self.root = os.path.join(self.top, "root")
        os.makedirs(os.path.join(self.root, "sim"))
        os.makedirs(os.path.join(self.root, "mnt/user0"))
        self.plan = chaos.Plan(1)
        self.plan.cards, self.plan.service = 2, "none"
        self.sampler = chaos.Sampler(self.root)
        self.sampler.clock = 0.0  # the fault layer's stamps read as the looks' times

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def boots(self, lines_per_boot, ends):
        """Scenario lines per boot (text, tag) and board-sim's ends ("user break, status 0")."""
        for boot, lines in enumerate(lines_per_boot, 1):
            self.plan.boot = boot
            if boot > 1:
                self.plan.add("boot")
            for text, tag in lines:
                self.plan.add(text, tag)
            name = "sim/recorder.log" if boot == 1 else "sim/recorder.%d.log" % boot
            with open(os.path.join(self.root, name), "w") as f:
                f.write("Start DR Application\n")
        self.summary = "boots: %d (%s)\n" % (len(ends), "; ".join("%d: %s" % (i + 1, e) for i, e in enumerate(ends)))

    def evidence(self, extra_summary=""):
        return chaos.Evidence(self.plan, self.root, self.summary + extra_summary, self.sampler)

    def board_boots(self, starts):
        """board-sim's boot records: boot N started at STARTS[N-1] (host clock)."""
        with open(os.path.join(self.root, "sim/boots.txt"), "w") as f:
            for i, t in enumerate(starts):
                f.write("%d %d %f %f 0 user break\n" % (i + 1, 100 + i, t, t + 50))
        self.sampler.boot_start = {i + 1: t for i, t in enumerate(starts)}

    def refused(self, slot, at, path, op="write", out=-1):
        """A call the fault layer refused on SLOT at host time AT."""
        os.makedirs(os.path.join(self.root, "sim/card"), exist_ok=True)
        with open(os.path.join(self.root, "sim/card/mmc%d.refused" % slot), "a") as f:
            f.write("%f 4242 %d %s EIO %s\n" % (at, out, op, path))

    def log(self, boot, text):
        name = "sim/recorder.log" if boot == 1 else "sim/recorder.%d.log" % boot
        with open(os.path.join(self.root, name), "a") as f:
            f.write(text)


TERM = ("signal TERM", ("end", None))


class ScenarioTest(unittest.TestCase):
    def test_board_sim_reads_every_scenario_made(self):
        # Every line as board-sim takes it: a power cut the board layer cannot arm would leave
        # the boot to run as if none were planned, and no seed would ever play one.
        import board_sim
        top = tempfile.mkdtemp(prefix="chaos-scenarios-")
        try:
            cuts = 0
            for seed in range(200):
                plan = chaos.generate(seed)
                path = os.path.join(top, "s.scn")
                with open(path, "w") as f:
                    f.write(plan.text().replace("@TOP@", top))
                scn = board_sim.Scenario(path, values={"RELAY_" + n.upper(): "1" for n in ("fleet", "zlx4", "smtp")})
                cuts += sum(1 for b in scn.boots if b["cut"])
            self.assertGreater(cuts, 0)
        finally:
            shutil.rmtree(top, ignore_errors=True)


class EndsTest(Fixture):
    def test_a_sanitizer_report_or_a_crash_in_any_boot_fails(self):
        self.boots([[TERM], [TERM]], ["user break, status 0", "user break, status 0"])
        self.assertEqual(chaos.check_ends(self.evidence()), [])
        self.log(1, "==1==ERROR: AddressSanitizer: heap-use-after-free\n")
        found = chaos.check_ends(self.evidence())
        self.assertEqual(len(found), 1)
        self.assertIn("boot 1: sanitizer report at line 2 of recorder.log", found[0][1])
        self.boots([[TERM], [TERM]], ["killed (status -11), status -11", "user break, status 0"])
        self.assertIn("boot 1: ended killed", chaos.check_ends(self.evidence())[0][1])

    def test_an_early_end_needs_the_recorders_reason(self):
        # Boot 1 ended before its TERM (skipped): only by the reason the recorder logged for its
        # end, or a fault boot 1 began with (boot 0's lines here: a boot before it). A step of a
        # kind that may end a boot, played in it, excuses nothing by itself.
        fault = ("card_fault 0 fail EIO", ("fault", 0))
        counted = "D__CorruptedSD_WriteFailed[0343]: CorruptedSD[0]C write failure counted. restart\n"
        cut = ("cut 900:7", ("cut", None))
        early = ["boot 1: ended early (reboot, status 0) with no reason"]
        cases = [
            ("a card's failures counted", [fault], "reboot", counted, []),
            ("a card fault, no restart of the card rule logged", [fault], "reboot", "", early),
            ("a key press", [("key record", None)], "reboot", "", early),
            ("the network program's USR2", [("signal USR2", ("signal", None))], "reboot", "", early),
            ("a cut armed, a reboot before it came", [cut, ("key record", None)], "reboot", "", early),
            ("a cut armed and come", [cut, ("key record", None)], "power cut", "", []),
            ("a remote format taken", [("host_file x", ("remote", "MEDIAFORMAT"))], "reboot",
             "D__Dispatch[0260]: @@@@@@@ RECV REMOTE_MEDIA_FORMAT 1\n", []),
            ("a remote format offered, never taken", [("host_file x", ("remote", "MEDIAFORMAT"))], "reboot", "",
             early),
            # A network set-up is applied by the program itself; a reboot is taken over plain HTTP too.
            ("a network set-up", [("host_file x", ("remote", "UPDATENETCONFIG"))], "reboot", "", early),
            ("a remote reboot", [("host_file x", ("remote", "DEVICEREBOOT"))], "reboot",
             "D__Dispatch[0252]: @@@@@@@@ RECV REMOTE_REBOOT\n", []),
            ("a settings file taken", [("host_file x", ("remote", "setting"))], "reboot",
             "D__cmd_update[0344]: net ini Update complete.., now reboot\n", []),
            ("the pull of a card in use on the model that restarts for it",
             [("card_switch 0 pull", ("pull", 0))], "reboot", "D__x[0188]: J7P exception : now reboot..\n", []),
            ("a hang's restart", [], "reboot", "D__x[0095]: thread hang! system reboot....\n", early),
            ("a GPS clock a minute or more off", [("gps_do clockstep 7200", ("clock", None))], "reboot",
             "D__do_set_time_byGPS_at[0358]: GPS TIME Sync. Now Reboot!!\n", []),
            ("the settle boot's format of a read-only card", [], "reboot",
             "D__SD_AutoFormat[0357]: ============== SD Format End. =================\n"
             "D__SD_AutoFormat[0359]: NOW reboot...\n", []),
        ]
        for name, steps, end, log, want in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.plan.cards, self.plan.service = 1, "none"
                status = "97" if end == "power cut" else "0"
                self.boots([steps + [TERM], [TERM]], ["%s, status %s" % (end, status), "user break, status 0"])
                self.log(1, log)
                skipped = "note: step %d (signal) skipped: the recorder has ended\n" % (len(steps) + 1)
                found = chaos.check_ends(self.evidence(skipped))
                self.assertEqual([f[1][:len(want[0])] for f in found], want)
        # A fault still on at its start (from the boot before, not cleared) explains it.
        for lines, want in (([fault], []), ([fault, ("card_fault 0 clear", ("clear", 0))], early),
                            ([("card_switch 0 pull", ("pull", 0))], []),
                            ([("card_switch 0 pull", ("pull", 0)), ("card_switch 0 insert", ("insert", 0))], early)):
            with self.subTest(earlier=lines):
                self.tearDown()
                self.setUp()
                self.plan.cards, self.plan.service = 1, "none"
                self.plan.boot = 0
                for text, tag in lines:
                    self.plan.add(text, tag)
                self.boots([[TERM], [TERM]], ["reboot, status 0", "user break, status 0"])
                found = chaos.check_ends(self.evidence("note: step %d (signal) skipped: the recorder has ended\n" %
                                                       (len(lines) + 1)))
                self.assertEqual([f[1][:len(want[0])] for f in found], want)

    def test_a_power_cut_no_line_planned_fails(self):
        self.boots([[TERM]], ["power cut, status 97"])
        self.assertIn("power cut no cut line planned", chaos.check_ends(self.evidence())[0][1])


class NetworkEndsTest(Fixture):
    """A network program's end by a signal or a status of 128 or more fails the run, unless the
    recorder itself sent the signal (logged before it); one by itself (a status under 128) fails
    unless something asked it to end (the recorder's stop, its own end under way, the program's
    power-off decision)."""

    def test_ends_of_the_network_program(self):
        reap = "I__net_process_reap[0080]: network program (pid 4242) reaped: "
        check = "D__CheckNetwork[0344]: Network Process check     "
        kill = "D__force_unmount_step[0083]: FORCE-UMNT NETWORK FINISH CHECK :            [KILL]\n"
        restart = "I__net_restart_step[0068]: network program: primary card now 1; restarting it\n"
        cases = [
            ("a clean exit nothing asked for", check + "[Exited, status=0]\n", ["itself with exit status 0"]),
            ("a failure status under 128", reap + "exit status 1\n" + check + "[Exited, status=1]\n",
             ["itself with exit status 1"]),
            ("a clean exit after the recorder's stop", "D__x[0097]: SEND NETWORK-STOP\n" + reap + "exit status 0\n",
             []),
            ("a clean exit in the recorder's shutdown", "D__Run[0455]: LedProcess(LED_P_TERMINATE)\n" + reap +
             "exit status 0\n", []),
            ("a clean exit on the power-off decision",
             "Info(zlx4) === Power Off Decision(Network Termination) ====\n" + reap + "exit status 0\n", []),
            ("a stop logged before the reap of the program before it went to that one",
             "D__x[0097]: SEND NETWORK-STOP\n" + reap.replace("4242", "4141") + "exit status 0\n" + reap +
             "exit status 0\n", ["itself with exit status 0"]),
            ("the SEGV handler's status", check + "[Exited, status=139]\n", ["exit status 139"]),
            ("an abort", check + "[Killed by signal 6(Aborted)]\n", ["signal 6"]),
            ("a crash on the way out, seen by the shutdown's reap only", reap + "signal 11 (Segmentation fault)\n",
             ["signal 11"]),
            ("reaped with its status, the supervision's line beside it: one end",
             reap + "exit status 139\n" + check + "[Exited, status=139]\n", ["exit status 139"]),
            ("the forced unmount's KILL", kill + reap + "signal 9 (Killed)\n", []),
            ("a KILL nobody logged", reap + "signal 9 (Killed)\n", ["signal 9"]),
            ("a KILL logged after the end", reap + "signal 9 (Killed)\n" + kill, ["signal 9"]),
            ("a TERM of a restart", restart + reap + "signal 15 (Terminated)\n", []),
            ("a TERM when no step stopped it", reap + "signal 15 (Terminated)\n", ["signal 15"]),
            ("a restart's TERM went to the old program, not to the one started after it",
             restart + reap + "exit status 0\n" + reap.replace("4242", "4343") + "signal 15 (Terminated)\n",
             ["signal 15"]),
            ("a KILL of the old program (reaped without status), the new one killed by nobody",
             kill + "I__x[0001]: network program (pid 7) reaped: no status, not a child of this program\n" +
             reap + "signal 9 (Killed)\n", ["signal 9"]),
            ("no status (not a child)", "I__x[0001]: network program (pid 7) reaped: no status, not a child of "
             "this program\n", []),
        ]
        for name, log, want in cases:
            with self.subTest(name):
                self.plan = chaos.Plan(1)
                self.plan.cards = 1
                self.boots([[TERM], [TERM]], ["user break, status 0"] * 2)
                self.log(2, "\x1b[31m" + log.replace("\n", "\x1b[0m\n", 1))
                found = [f[1] for f in chaos.check_ends(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertTrue(got.startswith("boot 2: the network program ended by " + w), got)

    def test_the_cut_ends_the_network_program_too(self):
        # The board's power cut ends every program on it with the cut's status: in the boot the
        # planned cut ended, the network program's 97 is the cut's; in another boot, its own.
        reap = "I__net_process_reap[0080]: network program (pid 4242) reaped: exit status 97\n"
        for boot, want in ((1, []), (2, ["boot 2: the network program ended by itself with exit status 97"])):
            with self.subTest(boot=boot):
                self.tearDown()
                self.setUp()
                self.plan.cards = 1
                self.boots([[("cut 5:1", ("cut", None)), TERM], [TERM]], ["power cut, status 97", "user break, status 0"])
                self.log(boot, reap)
                found = [f[1] for f in chaos.check_ends(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertTrue(got.startswith(w), got)

    def test_a_segv_its_handler_logged(self):
        # netlib's handler line is the one trace of a crash as the program was being ended (its
        # status then lost to a KILL): only a kill_net step's SEGV to a program of that boot
        # explains it.
        started = "I__x[0040]: network program: /opt/app/net_zlx started, pid 4242\n"
        for note, want in (("", 1), ("note: net_zlx (pid 4242) got SIGSEGV\n", 0),
                           ("note: net_zlx (pid 77) got SIGSEGV\n", 1)):
            with self.subTest(note=note):
                self.tearDown()
                self.setUp()
                self.plan.cards = 1
                self.boots([[("kill_net SEGV", ("kill", None)), TERM]], ["user break, status 0"])
                self.log(1, started + "----- SIG 11 --------\nSTACK DUMP: pid is 4243 : name is net_zlx\n")
                found = chaos.check_ends(self.evidence(note))
                self.assertEqual(len(found), want, found)
                if want:
                    self.assertIn("took a SEGV that no step sent (line 3", found[0][1])

    def test_kills_the_scenario_made(self):
        # The network program killed by kill_net steps: one SIGKILL end excused per step played;
        # the recorder's own SIGKILL end only with a played "signal KILL".
        reap = "I__net_process_reap[0080]: network program (pid %d) reaped: signal 9 (Killed)\n"
        kill_net = ("kill_net KILL", ("kill", None))
        got = "note: net_zlx (pid 1) got SIGKILL\n"
        cases = [
            ("the killed program's KILL end", [kill_net], reap % 1, got, []),
            ("another program's KILL end", [kill_net], reap % 1 + reap % 2, got,
             ["boot 1: the network program ended by signal 9"]),
            ("a kill that found none to kill", [kill_net], reap % 1,
             "FAILED boot 1 step: line 1: kill_net: no network program runs\n",
             ["boot 1: the network program ended by signal 9"]),
        ]
        for name, lines, log, failed, want in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.plan.cards = 1
                self.boots([lines + [TERM]], ["user break, status 0"])
                self.log(1, log)
                self.assertEqual([f[1][:len(w)] for f, w in zip(chaos.check_ends(self.evidence(failed)), want)], want)
                self.assertEqual(len(chaos.check_ends(self.evidence(failed))), len(want))
                # board-sim's line of a kill that found none fails no seed by itself.
                self.assertEqual(chaos.check_board(self.evidence(failed)), [])
        for killed, want in ((True, 0), (False, 1)):
            with self.subTest(killed=killed):
                self.tearDown()
                self.setUp()
                self.plan.cards = 1
                self.boots([[("signal KILL" if killed else "run 5", ("end", None) if killed else None), TERM],
                            [TERM]], ["killed by SIGKILL, status -9", "user break, status 0"])
                self.assertEqual(len(chaos.check_ends(self.evidence())), want)

    def test_a_thread_sanitizer_error(self):
        self.boots([[TERM]], ["user break, status 0"])
        self.log(1, "==77==ERROR: ThreadSanitizer: SEGV on unknown address\n")
        self.assertIn("sanitizer report", chaos.check_ends(self.evidence())[0][1])


class BoardVerdictTest(Fixture):
    """board-sim's own failures and return code are kept: a wait that failed fails the seed but in
    a boot a cut ended or one the recorder left during the wait."""

    def test_failed_lines_and_the_return_code(self):
        wait_on = ("wait_log 90 Record Status Change : [ON]", None)
        cut = ("cut bytes=90000:3", ("cut", None))
        power = ("power_fail", ("end", None))
        wait_exit = ("wait_exit 120", None)
        # Lines: boot 1 is lines 1-5 (with the cut line first when CUT), boot 2 from "boot".
        cases = [
            ("nothing failed", [], False, "user break, status 0", [], 0, []),
            ("board-sim failed with no line", [], False, "user break, status 0", [], 1,
             ["board-sim returned 1 with no FAILED line"]),
            ("the recorder ignored its power failure", ["boot 1: line 4: the recorder did not end within 120s"],
             False, "user break, status 0", [], 1, ["boot 1: line 4: the recorder did not end"]),
            ("recording never on in a chaos boot",
             ["boot 1: line 1: wait_log 'Record Status Change : [ON]' not seen within 90s"], False,
             "user break, status 0", [], 1, ["boot 1: line 1: wait_log"]),
            ("a wait in a boot a cut ended",
             ["boot 1: line 2: wait_log 'Record Status Change : [ON]' not seen within 90s"], True,
             "power cut, status 97", [3, 4], 1, []),
            ("a wait the recorder left by ending (the ends check judges the end)",
             ["boot 1: line 1: wait_log 'Record Status Change : [ON]' not seen within 90s"], False,
             "reboot, status 0", [2, 3], 1, []),
            ("a wait failed, the recorder ran on past it and ended later",
             ["boot 1: line 1: wait_log 'Record Status Change : [ON]' not seen within 90s"], False,
             "reboot, status 0", [3], 1, ["boot 1: line 1: wait_log"]),
            ("a wait failed long before the cut, the recorder running on past it",
             ["boot 1: line 2: wait_log 'Record Status Change : [ON]' not seen within 90s"], True,
             "power cut, status 97", [4], 1, ["boot 1: line 2: wait_log"]),
            ("the same wait failure in a boot not cut, the recorder running on",
             ["boot 1: line 2: wait_log 'Record Status Change : [ON]' not seen within 90s"], True,
             "user break, status 0", [], 1, ["boot 1: line 2: wait_log"]),
            ("an end board-sim found unplanned", ["boot 2: ended unplanned: exit status 3"], False,
             "user break, status 0", [], 1, ["boot 2: ended unplanned"]),
            ("board-sim's lines by kind: a failed wait",
             ["boot 1 wait: line 4: the recorder did not end within 120s"], False, "user break, status 0", [], 1,
             ["boot 1 wait: line 4"]),
            ("board-sim's lines by kind: a wait in a cut boot",
             ["boot 1 wait: line 2: wait_log 'Record Status Change : [ON]' not seen within 90s"], True,
             "power cut, status 97", [3, 4], 1, []),
            ("board-sim's lines by kind: a power failure not ended by the power-off path",
             ["boot 1 end: a power failure (line 3) not ended by the power-off path"], False,
             "user break, status 0", [], 1, ["boot 1 end: a power failure"]),
            # An early end is the ends check's, which knows the faults a boot began with.
            ("board-sim's lines by kind: an early end", ["boot 2 end: ended early (reboot) with its steps from "
                                                         "line 7 unplayed, and no step played in it ends a boot"],
             False, "user break, status 0", [], 1, []),
        ]
        for name, failed, with_cut, end, skipped, rc, want in cases:
            with self.subTest(name):
                self.plan = chaos.Plan(1)
                self.plan.cards = 1
                first = ([cut] if with_cut else []) + [wait_on, ("run 5", None), power, wait_exit]
                self.boots([first, [TERM]], [end, "user break, status 0"])
                notes = "".join("note: step %d (run) skipped: the recorder has ended\n" % n for n in skipped)
                notes += "".join("FAILED %s\n" % f for f in failed) + "chaos: board-sim returned %d\n" % rc
                found = [f[1] for f in chaos.check_board(self.evidence(notes))]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertTrue(got.startswith(w), got)


def put(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


class EndsTermTest(Fixture):
    """A TERM ends the program; the healthy boot ends by its TERM and nothing else."""

    FAULT = ("card_fault 0 fail EIO", ("fault", 0))
    COUNTED = "D__CorruptedSD_WriteFailed[0343]: CorruptedSD[0]C write failure counted. restart\n"
    TAKEN = "D__signal_log_pending[0150]: break by  SIG_TERM or SIG_INT.\n"

    def ends(self, steps, ends, logs=("", ""), skipped=()):
        self.plan = chaos.Plan(1)
        self.plan.cards = 1
        self.boots([s + [TERM] for s in steps], ends)
        for boot, text in enumerate(logs, 1):
            self.log(boot, text)
        notes = "".join("note: step %d (signal) skipped: the recorder has ended\n" % n for n in skipped)
        return [f[1] for f in chaos.check_ends(self.evidence(notes))]

    def test_a_term_answered_by_a_restart(self):
        ok = "user break, status 0"
        # Line 2 is boot 1's TERM (after its fault step), line 4 boot 2's.
        self.assertEqual(self.ends([[self.FAULT], []], [ok, ok], (self.TAKEN, self.TAKEN)), [])
        found = self.ends([[self.FAULT], []], ["reboot, status 0", ok], (self.TAKEN, self.TAKEN))
        self.assertEqual(found, ["boot 1: answered the TERM of line 2 with a reboot, not a user break"])
        # The TERM came as the recorder was ending already for its fault: a reboot it may make.
        self.assertEqual(self.ends([[self.FAULT], []], ["reboot, status 0", ok], (self.COUNTED, "")), [])
        found = self.ends([[], []], ["reboot, status 0", ok])
        self.assertEqual(found, ["boot 1: ended early (reboot, status 0) with no reason of the recorder's logged for it "
                                 "and no fault it began with; its TERM came as it was ending already"])

    def test_a_term_that_comes_as_the_recorder_ends_already(self):
        # The ignition back on restarts the recorder; a TERM taken during that restart's shutdown
        # finds it decided. Taken before it, the restart answers the TERM.
        acc = [("micom_do acc 0", ("acc", None)), ("run 3", None), ("micom_do acc 1", None)]
        again = "D__on_acc_status[0079]: Change Acc Status Off => On (1), REBOOT!!!\n"
        ok = "user break, status 0"
        self.assertEqual(self.ends([acc, []], ["reboot, status 0", ok], (again + self.TAKEN, self.TAKEN)), [])
        found = self.ends([acc, []], ["reboot, status 0", ok], (self.TAKEN + again, self.TAKEN))
        self.assertEqual(found, ["boot 1: answered the TERM of line 4 with a reboot, not a user break"])
        shutdown = "D__Run[0455]: LedProcess(LED_P_TERMINATE)\n"
        self.assertEqual(self.ends([[self.FAULT], []], ["reboot, status 0", ok],
                                   (self.COUNTED + shutdown + self.TAKEN, "")), [])

    def test_the_healthy_boot_ends_by_its_term(self):
        # Its TERM answered by a restart, or skipped for an end of its own, whatever came before.
        found = self.ends([[self.FAULT], []], ["user break, status 0", "reboot, status 0"], ("", self.TAKEN))
        self.assertEqual(found, ["boot 2: answered the TERM of line 4 with a reboot, not a user break"])
        found = self.ends([[self.FAULT], [self.FAULT]], ["user break, status 0", "reboot, status 0"], skipped=[5])
        self.assertEqual(found, ["boot 2 (the healthy one): ended reboot, not by its TERM (the board boots again)"])
        found = self.ends([[], []], ["user break, status 0", "power-off (poweroff), status 0"], skipped=[4])
        self.assertEqual(found, ["boot 2 (the healthy one): ended power-off (poweroff), not by its TERM"])


class FilesTest(Fixture):
    def put(self, rel, data):
        return put(self.root, rel, data)

    def test_an_unclosed_recording_passes_only_through_its_own_fault(self):
        self.boots([[TERM]], ["user break, status 0"])
        self.put("mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt", mdt_bytes())
        self.put("mnt/mmc0/media/normal/20260101/10/0000000002_x.mdt", mdt_bytes(closed=False))
        found = chaos.check_files(self.evidence())
        self.assertEqual(len(found), 1)
        self.assertIn("0000000002_x.mdt: no end record", found[0][1])
        # A fault of its card all along that refused none of its calls (a stall) excuses nothing.
        self.sampler.trouble[0] = [(0, True)]
        self.sampler.fault_kinds[0] = [(0, "stall")]
        self.assertEqual(len(chaos.check_files(self.evidence())), 1)
        # Its card losing its writes while it was open, or a refused call of its own (or its
        # index's), does.
        self.sampler.fault_kinds[0] = [(0, "lose")]
        self.assertEqual(chaos.check_files(self.evidence()), [])
        self.sampler.fault_kinds[0] = [(0, "stall")]
        self.refused(0, 1.0, "/mnt/mmc0/media/normal/20260101/10/0000000002_x.mdx")
        self.assertEqual(chaos.check_files(self.evidence()), [])

    def test_a_cut_excuses_the_recording_open_at_it_only(self):
        # Boot 1 (100-150 s) ended by a power cut: of card 0's normal recordings the newest made
        # by then was open at it; one closed long before was closed whole (and the event one,
        # another kind, open too).
        normal = "mnt/mmc0/media/normal/20260101/10/%010d_20260101_1000%02d_001.mdt"
        event = "mnt/mmc0/media/event/20260101/10/0000000001_20260101_100030_001.mdt"
        for torn, want in (([3], []), ([2], ["0000000002_20260101_100002_001.mdt: no end record"]),
                           ([2, 3], ["0000000002_20260101_100002_001.mdt: no end record"])):
            with self.subTest(torn=torn):
                self.tearDown()
                self.setUp()
                self.boots([[("cut 5:1", ("cut", None)), TERM], [TERM]], ["power cut, status 97", "user break, status 0"])
                os.utime(os.path.join(self.root, "sim/recorder.log"), (150.0, 150.0))
                self.sampler.boot_start = {1: 100.0, 2: 200.0}
                for seq, seen in ((1, 105.0), (2, 115.0), (3, 135.0)):
                    path = self.put(normal % (seq, seq), mdt_bytes(closed=seq not in torn))
                    os.utime(path, (seen + 15, seen + 15))
                    self.sampler.first_seen[normal % (seq, seq)] = seen
                os.utime(self.put(event, mdt_bytes(closed=False)), (149.0, 149.0))
                self.sampler.first_seen[event] = 130.0
                found = [f[1] for f in chaos.check_files(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)

    def test_a_broken_driving_file_or_log_fails(self):
        self.boots([[TERM]], ["user break, status 0"])
        self.put("mnt/mmc1/driving/20260101/a.drv", b"\0" * 200)
        self.put("mnt/mmc1/log/system.log", b"\1" * 128)
        self.assertEqual(sorted(f[1].split(":")[0] for f in chaos.check_files(self.evidence())),
                         ["mnt/mmc1/driving/20260101/a.drv", "mnt/mmc1/log/system.log"])

    def test_a_recording_past_its_end_record_or_a_log_slot_that_is_no_record(self):
        # Read to the end: records after the end record, and a ring slot that is neither a record
        # nor never written, are no whole file (the readers stopped at the first end record and
        # passed over such slots).
        self.boots([[TERM]], ["user break, status 0"])
        whole = mdt_bytes()
        head = struct.pack("<I", 0xFEFEFEFE)
        record = struct.pack("<IIII", 0x4343434B, 1, 2, 1000).ljust(64, b"\0")
        cases = [("whole", whole, head.ljust(64, b"\0") + record + bytes(64), []),
                 ("past its end", whole + mdt_bytes()[36 + 234:36 + 234 + 117 + 9],
                  head.ljust(64, b"\0") + record + b"\x07" * 64, ["is no record", "after its end record"])]
        for name, rec, log, want in cases:
            with self.subTest(name):
                self.put("mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt", rec)
                self.put("mnt/mmc0/log/system.log", log)
                found = sorted(f[1] for f in chaos.check_files(self.evidence()))
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)

    def test_a_driving_file_begun_under_a_fault(self):
        # Its header written while the card kept nothing (a lost write), its later records after the
        # fault: judged from when the looks first saw it, not from its last write.
        rel = "mnt/mmc0/driving/0000000001_20260101_100000.drv"
        for name, first, want in (("begun under the fault", 905.0, []), ("begun after it", 940.0, [rel])):
            with self.subTest(name):
                self.boots([[TERM]], ["user break, status 0"])
                path = self.put(rel, b"\0" * 200)
                os.utime(path, (945.0, 945.0))
                self.sampler.trouble[0] = [(900.0, True), (930.0, False)]
                self.sampler.fault_kinds[0] = [(900.0, "lose"), (930.0, "clear")]
                self.sampler.first_seen[rel] = first
                self.assertEqual([f[1].split(":")[0] for f in chaos.check_files(self.evidence())], want)


class NamesTest(Fixture):
    """The names the recorder gives its recordings and card drive files: a sequence number of 1 or
    more, each kind's rising in the order the looks first saw them within a boot."""

    def test_sequence_numbers(self):
        rec = "mnt/mmc%d/media/normal/20260101/10/%010d_20260101_1000%02d_001.mdt"
        drv = "mnt/mmc%d/driving/%010d_20260101_1000%02d.drv"
        cases = [
            ("numbers from 1, rising across the cards", [(rec, 0, 1, 110.0), (rec, 1, 2, 120.0), (rec, 0, 3, 130.0),
                                                         (drv, 0, 1, 110.0), (drv, 1, 2, 130.0)], []),
            ("a recording numbered 0", [(rec, 0, 1, 110.0), (rec, 0, 0, 120.0)], ["named with no sequence number"]),
            ("a drive file numbered 0", [(drv, 0, 0, 110.0), (drv, 0, 1, 120.0)], ["named with no sequence number"]),
            ("a later one numbered lower in its boot", [(rec, 0, 5, 110.0), (rec, 1, 3, 130.0)],
             ["is numbered 3, not above mnt/mmc0"]),
            ("a later one numbered the same", [(drv, 0, 2, 110.0), (drv, 0, 2, 130.0)], ["is numbered 2, not above"]),
            ("numbered anew in the next boot (after a format)", [(rec, 0, 5, 110.0), (rec, 0, 1, 230.0)], []),
            ("seen by the same look: their order unknown", [(rec, 0, 5, 110.0), (rec, 0, 4, 110.5)], []),
            ("an earlier run's, there at the first look", [(rec, 0, 9, 100.0), (rec, 0, 1, 120.0)], []),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.boots([[TERM], [TERM]], ["user break, status 0"] * 2)
                self.sampler.boot_start = {1: 100.0, 2: 200.0}
                for i, (pattern, slot, seq, seen) in enumerate(files):
                    rel = pattern % (slot, seq, i)
                    put(self.root, rel, mdt_bytes())
                    self.sampler.first_seen[rel] = seen
                found = [f[1] for f in chaos.check_names(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)


class RemovalTest(unittest.TestCase):
    def test_verdicts(self):
        # Limits as logged: free space 300 MB, no media limit, 1000 normal files at most.
        limits = (307200, None, {"normal": 1000, "event": 2000}, {})
        # Mode 3 on one card: media limit 2 GB, 1 GB a kind.
        media_limits = (0, 2000000, {"normal": 1000, "event": 2000}, {"normal": 1000000, "event": 1000000})
        rel = "mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt"
        base = {"t": 100.0, "slot": 0, "rel": rel, "kind": "normal", "size": 5 << 20, "count": 10, "media_kb": 50000}
        logged = {"/" + rel}
        cases = [
            ("overwrite on a full card", dict(free_kb=200000), logged, [], False, None),
            ("overwrite on a roomy card", dict(free_kb=9000000), logged, [], False, "removed while 9000000 KB"),
            ("over the count", dict(free_kb=9000000, count=1001), logged, [], False, None),
            ("not logged", dict(free_kb=200000), set(), [], False, "removed with no removal logged"),
            ("a format", dict(free_kb=9000000), set(), [(90.0, "mkdosfs -F 32 /dev/mmcblk0p1")], False, None),
            ("the other card's format", dict(free_kb=9000000), set(), [(90.0, "mkdosfs /dev/mmcblk1p1")], False,
             "removed with no removal logged"),
            ("a format 40 s before", dict(free_kb=9000000), logged, [(60.0, "mkdosfs -F 32 /dev/mmcblk0p1")], False,
             "removed while"),
            ("made after the format, gone within its span", dict(free_kb=9000000, first=96.0), set(),
             [(94.0, "mkdosfs -F 32 /dev/mmcblk0p1")], False, "removed with no removal logged"),
            ("there before the format, gone within its span", dict(free_kb=9000000, first=50.0), set(),
             [(94.0, "mkdosfs -F 32 /dev/mmcblk0p1")], False, None),
            ("a failed new recording", dict(free_kb=9000000, size=4096), logged, [], True, None),
        ]
        # A pass tries a recording of each kind, each while its kind is over its share, and
        # measures the media only after both.
        cases += [
            ("media over its limit", dict(free_kb=9000000, media_kb=2100000, kind_kb=1100000, limits=media_limits),
             logged, [], False, None),
            ("media over its limit, its kind under its share",
             dict(free_kb=9000000, media_kb=2100000, kind_kb=900000, limits=media_limits), logged, [], False,
             "removed while"),
            ("its kind over its share just after the other's removal",
             dict(free_kb=9000000, media_kb=1900000, kind_kb=1100000, recent_kb=300000, limits=media_limits),
             logged, [], False, None),
            ("its kind over its share on a card with room",
             dict(free_kb=9000000, media_kb=1500000, kind_kb=1100000, recent_kb=300000, limits=media_limits),
             logged, [], False, "removed while"),
            ("under its share just after the other's removal",
             dict(free_kb=9000000, media_kb=1900000, kind_kb=900000, recent_kb=300000, limits=media_limits),
             logged, [], False, "removed while"),
        ]
        for name, change, log, formats, troubled, want in cases:
            with self.subTest(name):
                r = dict(base, **change)
                got = chaos.removal_verdict(r, r.pop("limits", limits), log, formats, troubled)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertTrue(got and got.startswith(want), got)

    def test_a_look_counts_what_it_lists_in_the_space(self):
        # A recording removed while the sampler walks the card is either listed and counted in
        # the used space and the media, or neither: listed but not counted, the card looks
        # roomier than it was when the overwrite removed the next one. And a look that saw one
        # recording go while another it had counted went too walks again, or the first would be
        # booked as removed on a card with the second's room already free. The media is measured
        # as the recorder does: every file under media/normal/ and media/event/ in clusters.
        names = ["0000000001_x.mdt", "0000000002_x.mdt"]
        real_lstat = os.lstat
        cases = [("the other at the first file look", 1, False), ("the other at the second file look", 2, False),
                 ("both at the second file look", 2, True)]
        for look_with in ("card_look", "steady_look"):
            for name, at, both in cases:
                with self.subTest(look_with + ": " + name):
                    top = tempfile.mkdtemp(prefix="chaos-look-")
                    self.addCleanup(shutil.rmtree, top, ignore_errors=True)
                    hour = os.path.join(top, "mnt/mmc0/media/normal/20260101/10")
                    os.makedirs(hour)
                    os.makedirs(os.path.join(top, "mnt/mmc0/media/other"))
                    # A recording of 32 clusters and a byte, its index, a marker, a file elsewhere.
                    for path, size in [(os.path.join(hour, n), (1 << 20) + 1) for n in names] + [
                            (os.path.join(hour, "0000000001_x.mdx"), 100),
                            (os.path.join(top, "mnt/mmc0/media/normal/20260101/20260101_10_1.rtx"), 0),
                            (os.path.join(top, "mnt/mmc0/media/other/x.bin"), 100)]:
                        with open(path, "wb") as f:
                            f.truncate(size)
                    calls = []

                    def lstat_beside_a_removal(path, *a, **k):
                        if path.endswith(".mdt"):
                            calls.append(path)
                        if path.endswith(".mdt") and len(calls) == at:
                            for n in names:
                                if (both or not path.endswith(n)) and os.path.exists(os.path.join(hour, n)):
                                    os.remove(os.path.join(hour, n))
                        return real_lstat(path, *a, **k)

                    os.lstat = lstat_beside_a_removal
                    try:
                        if look_with == "card_look":
                            files, used_kb, media = chaos.card_look(top, 0, 32768)
                        else:
                            look = chaos.steady_look(top, 0)
                            files, used_kb, media = look["files"], look["capacity"] - look["free"], look["media"]
                            # After a steady look what it lists is what the card holds.
                            self.assertEqual(len(files), len([x for x in names if os.path.exists(os.path.join(hour, x))]))
                    finally:
                        os.lstat = real_lstat
                    n = len(files)
                    # Five folders (media, normal, the day, the hour, other), 33 clusters a
                    # recording, one for the index and one for the file elsewhere.
                    self.assertEqual(used_kb, (5 + 33 * n + 2) * 32)
                    self.assertEqual(media, {"normal": (33 * n + 1) * 32, "event": 0})
                    self.assertGreaterEqual(len(calls), at)


class RemovalBootTest(Fixture):
    def test_a_try_of_mode_3_on_one_card(self):
        # Media limit 2 GB, 1 GB a kind. A try removes a normal recording, then an event one, and
        # measures the media only after both: the event one counts the normal one of its try,
        # and nothing else. A try after the media went under the limit is one too many.
        self.boots([[TERM]], ["user break, status 0"])
        self.log(1, "D__OW_Calculate_limit[0145]: Total SizeK 9000000KB, media Limit sizeK 2000000KB, "
                    "reserved sizeK 1KB\nD__OW_Calculate_limit[0147]: Normal Limit[50%] 1000000KB, "
                    "Event Limit[50%] 1000000KB\n")
        removals = [(100.0, "normal", 2100000, 1100000), (100.5, "event", 1800000, 1050000),
                    (101.0, "normal", 1500000, 1100000), (101.5, "event", 1200000, 1050000)]
        self.sampler.boot_start = {1: 0}
        self.sampler.removals = []
        for i, (t, kind, media_kb, kind_kb) in enumerate(removals):
            rel = "mnt/mmc0/media/%s/20260101/10/000000000%d_x.mdt" % (kind, i + 1)
            self.log(1, "D___remove[0151]: removed: /%s\n" % rel)
            self.sampler.removals.append({"t": t, "slot": 0, "rel": rel, "kind": kind, "size": 300000 * 1024,
                                          "count": 10, "free_kb": 9000000, "media_kb": media_kb,
                                          "kind_kb": kind_kb})
        found = [f[1] for f in chaos.check_removals(self.evidence())]
        self.assertEqual(len(found), 2, found)
        self.assertIn("0000000003_x.mdt", found[0])
        self.assertIn("0000000004_x.mdt", found[1])

    def test_a_recording_that_left_with_its_card(self):
        # Another card (or a blank one) goes into slot 0 between boots: the original card's
        # recordings leave with it, kept under sim/card/cards/CID, and come back with that card.
        # Gone from a card that never left, or from no card at all, is a removal.
        import board_sim
        own, other = board_sim.default_cid(0), "035344534431364780c5d6e7f8113e09"
        on_card = "media/normal/20260101/10/0000000001_x.mdt"
        rel = "mnt/mmc0/" + on_card
        swap = ("card_switch 0 insert cid=" + other, ("insert", 0))
        blank = ("card_switch 0 insert blank cid=" + other, ("insert", 0))
        back = ("card_switch 0 insert cid=" + own, ("insert", 0))
        fails = ["removed with no removal logged"]
        cases = [
            ("kept with its card", [swap], "sim/card/cards/%s/%s" % (own, on_card), other, False, []),
            ("kept with its card, a blank one in", [blank], "sim/card/cards/%s/%s" % (own, on_card), other, False, []),
            ("back with its card", [swap, back], rel, own, False, []),
            ("back with its card, then overwritten", [swap, back], None, own, True, []),
            ("a card that stayed", [], "sim/card/cards/%s/%s" % (own, on_card), own, False, fails),
            ("the same card put back", [("card_switch 0 insert", ("insert", 0))], rel, own, False, fails),
            ("on no card", [swap, back], None, own, False, fails),
            ("kept with another card", [swap], "sim/card/cards/%s/%s" % (other, on_card), other, False, fails),
        ]
        for name, switches, where, now, again, want in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.plan.cards = 1
                self.boots([[("card 0 present", None), TERM], switches + [TERM], [TERM]], ["user break, status 0"] * 3)
                self.board_boots([0.0, 100.0, 200.0])
                if where:
                    put(self.root, where, b"x")
                put(self.root, "sim/card/mmc0.conf", ("cid %s\n" % now).encode())
                gone = {"slot": 0, "rel": rel, "kind": "normal", "size": 300000 * 1024, "count": 1,
                        "free_kb": 9000000, "media_kb": 300000}
                self.sampler.removals = [dict(gone, t=100.0)]
                if again:  # the overwrite's, logged, in the boot its card came back in
                    self.log(3, "D___remove[0151]: removed: /%s\n" % rel)
                    self.sampler.removals.append(dict(gone, t=205.0, free_kb=10))
                    self.log(3, "D__OW_Calculate_limit[0145]: limit sizeK:500000KB\n")
                found = [f[1] for f in chaos.check_removals(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)

    def test_a_removal_is_judged_on_the_card_as_it_was(self):
        # Looks (t, recordings MiB, free MiB, capacity MiB) ending with the recording gone, the
        # boot it went in and the one that logged it; the free-space limit is 550 MiB. The
        # recorder cuts a recording 100 MiB at a time before it unlinks it: a look between the
        # cuts and the unlink must not take the card as 100 MB roomier than it was. Other shrinks,
        # and cuts of a removal its boot did not finish, are no part of it.
        rel = "mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt"
        other = "mnt/mmc0/media/normal/20260101/11/0000000002_x.mdt"
        cap, ok, fails = 4000, None, "removed while"
        cases = [
            ("a look after the first cut", [(100, {rel: 292}, 500, cap), (100.3, {rel: 192}, 600, cap),
                                            (100.6, {}, 792, cap)], None, 1, ok),
            ("a look after each cut", [(100, {rel: 292}, 500, cap), (100.3, {rel: 192}, 600, cap),
                                       (100.6, {rel: 92}, 700, cap), (100.9, {}, 792, cap)], None, 1, ok),
            ("a shrink that is no cut", [(100, {rel: 180}, 550, cap), (100.3, {rel: 150}, 580, cap),
                                         (100.6, {}, 730, cap)], None, 1, fails),
            ("cuts long before", [(100, {rel: 292}, 500, cap), (100.3, {rel: 192}, 600, cap),
                                  (200, {}, 792, cap)], None, 1, fails),
            ("cuts of a removal its boot did not finish", [(100, {rel: 292}, 500, cap), (100.3, {rel: 192}, 600, cap),
                                                           (100.6, {}, 792, cap)], 100.4, 2, fails),
            ("cuts of two boots, the removal of the second", [(100, {rel: 292}, 500, cap),
                                                              (100.3, {rel: 192}, 600, cap),
                                                              (100.6, {rel: 92}, 700, cap),
                                                              (100.9, {}, 792, cap)], 100.4, 2, fails),
            ("its boot's removal seen as the next starts", [(100, {rel: 292}, 500, cap),
                                                            (100.3, {rel: 192}, 600, cap),
                                                            (100.6, {}, 792, cap)], 100.4, 1, ok),
            ("a fill between the looks", [(100, {rel: 292, other: 8}, 600, cap),
                                          (100.3, {other: 8}, 492, cap - 400)], None, 1, ok),
        ]
        mb = 1 << 20
        for name, looks, second_boot, logged_in, want in cases:
            with self.subTest(name):
                self.boots([[TERM], [TERM]], ["user break, status 0"] * 2)
                self.log(1, "D__OW_Check_Disk[0190]: free sizeK:1KB, limit sizeK:%dKB[ x]\n" % (550 * 1024))
                self.log(logged_in, "D___remove[0151]: removed: /%s\n" % rel)
                self.sampler = chaos.Sampler(self.root)
                self.sampler.boot_start = {1: 0}
                states = [(t, {0: {"files": {k: v * mb for k, v in files.items()}, "free": free * 1024,
                                   "capacity": capacity * 1024, "at": t, "media": {},
                                   "media_kb": sum(files.values()) * 1024},
                               1: {"files": {}, "free": 0, "capacity": 0, "at": t, "media": {}, "media_kb": 0}})
                          for t, files, free, capacity in looks]
                for (_, a), (t, b) in zip(states, states[1:]):
                    if second_boot is not None and t > second_boot:
                        self.sampler.boot_start[2] = second_boot
                    self.sampler.compare(t, a, b)
                found = [f[1] for f in chaos.check_removals(self.evidence())]
                if want is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(want, found[0])

    def test_a_burst_between_two_looks(self):
        # Three recordings of 100 MiB gone between two looks, the card 40 MiB under its free-space
        # limit of 550 MiB: the first made room, the other two are tries too many. Oldest first by
        # sequence number, whatever order the walk listed them in.
        mb = 1 << 20
        names = ["mnt/mmc0/media/normal/20260101/10/000000000%d_x.mdt" % i for i in (3, 1, 2)]
        for gone, want in ((names[1:2], []), (names, ["0000000002_x.mdt", "0000000003_x.mdt"])):
            with self.subTest(len(gone)):
                self.boots([[TERM]], ["user break, status 0"])
                self.log(1, "D__OW_Check_Disk[0190]: free sizeK:1KB, limit sizeK:%dKB[ x]\n" % (550 * 1024) +
                         "".join("D___remove[0151]: removed: /%s\n" % rel for rel in names))
                self.sampler = chaos.Sampler(self.root)
                self.sampler.boot_start = {1: 0}
                files = {rel: 100 * mb for rel in names}
                empty = {"files": {}, "free": 0, "capacity": 0, "at": 100, "media": {}, "media_kb": 0}
                a = {0: {"files": files, "free": 510 * 1024, "capacity": 4000 * 1024, "at": 100.0,
                         "media": {"normal": 300 * 1024}, "media_kb": 300 * 1024}, 1: empty}
                b = {0: dict(a[0], files={k: v for k, v in files.items() if k not in gone}), 1: empty}
                self.sampler.compare(100.3, a, b)
                found = [f[1] for f in chaos.check_removals(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)

    def test_room_given_just_before_a_removal(self):
        # The overwrite read the room (the card all but full), then a fill gave the card room, and
        # the look before the removal already saw it: the least room of the looks of the last
        # moment counts; a card roomy for longer still fails.
        mb = 1 << 20
        rel = "mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt"
        empty = {"files": {}, "free": 0, "capacity": 0, "at": 100, "media": {}, "media_kb": 0}
        for name, full_at, want in (("the fill a moment before", 99.5, []),
                                    ("the card roomy for long", 95.0, ["removed while"])):
            with self.subTest(name):
                self.boots([[TERM]], ["user break, status 0"])
                self.log(1, "D__OW_Check_Disk[0190]: free sizeK:480KB, limit sizeK:%dKB[ x]\n" % (550 * 1024) +
                         "D___remove[0151]: removed: /%s\n" % rel)
                self.sampler = chaos.Sampler(self.root)
                self.sampler.boot_start = {1: 0}
                card = {"files": {rel: 300 * mb}, "media": {"normal": 300 * 1024}, "media_kb": 300 * 1024}
                # (A fill declares the capacity anew: the files held and the room it gives.)
                full = {0: dict(card, free=480, capacity=300 * 1024 + 480, at=full_at), 1: empty}
                roomy = {0: dict(card, free=30000 * 1024, capacity=30300 * 1024, at=100.0), 1: empty}
                self.sampler.compare(full_at + 0.25, full, roomy)
                self.sampler.compare(100.3, roomy, {0: dict(roomy[0], files={}), 1: empty})
                found = [f[1] for f in chaos.check_removals(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)

    def test_a_burst_of_both_kinds(self):
        # An event and a normal recording of 100 MiB each gone between two looks; free-space
        # limit 550 MiB. The overwrite takes a card short of space by the record mode's order
        # (events first in modes 1 and 4, normal ones first in mode 2 and in mode 3 on one card),
        # and each one after the first goes with the room the earlier ones freed, of either kind:
        # at 510 MiB free the first made room and the second is a try too many; at 410 MiB both
        # were needed. Mode 3 on two cards: the order is the card's priority's, unknown here.
        # Mode 3 on one card (media limit 2 GB, 1 GB a kind): a try takes a normal recording,
        # then an event one, and measures the media only after both.
        mb = 1 << 20
        event = "mnt/mmc0/media/event/20260101/10/0000000001_e.mdt"
        normal = "mnt/mmc0/media/normal/20260101/10/0000000002_n.mdt"
        media_log = ("D__OW_Calculate_limit[0145]: Total SizeK 9000000KB, media Limit sizeK 2000000KB, "
                     "reserved sizeK 1KB\nD__OW_Calculate_limit[0147]: Normal Limit[50%] 1000000KB, "
                     "Event Limit[50%] 1000000KB\n")
        cases = [("mode 1, the normal one a try too many", 1, 1, 510, None, ["0000000002_n.mdt"]),
                 ("mode 1, both needed", 1, 1, 410, None, []),
                 ("mode 4, the normal one a try too many", 4, 1, 510, None, ["0000000002_n.mdt"]),
                 ("mode 2, the event one a try too many", 2, 1, 510, None, ["0000000001_e.mdt"]),
                 ("mode 2, both needed", 2, 1, 410, None, []),
                 ("mode 3 on two cards", 3, 2, 510, None, []),
                 ("mode 3 on one card, a try of each kind", 3, 1, 9000, (1100000, 1050000), []),
                 # Two tries: each judged with the media at its start, its own normal one added back.
                 ("mode 3 on one card, two tries of each kind", 3, 1, 9000, (1350000, 1350000), [])]
        for name, mode, cards, free, shares, want in cases:
            with self.subTest(name):
                self.boots([[TERM]], ["user break, status 0"])
                self.plan.mode, self.plan.cards = mode, cards
                self.log(1, (media_log if shares else
                             "D__OW_Check_Disk[0190]: free sizeK:1KB, limit sizeK:%dKB[ x]\n" % (550 * 1024)) +
                         "".join("D___remove[0151]: removed: /%s\n" % rel for rel in
                                 (event, normal, event.replace("01_e", "03_e"), normal.replace("02_n", "04_n"))))
                self.sampler = chaos.Sampler(self.root)
                self.sampler.boot_start = {1: 0}
                size = 300000 * 1024 if shares else 100 * mb
                files = {event: size, normal: size}
                if "two tries" in name:
                    files.update({event.replace("01_e", "03_e"): size, normal.replace("02_n", "04_n"): size})
                kinds = {"normal": shares[0], "event": shares[1]} if shares else \
                    {"normal": 100 * 1024, "event": 100 * 1024}
                empty = {"files": {}, "free": 0, "capacity": 0, "at": 100, "media": {}, "media_kb": 0}
                a = {0: {"files": files, "free": free * 1024, "capacity": 40000 * 1024, "at": 100.0,
                         "media": kinds, "media_kb": sum(kinds.values())}, 1: empty}
                self.sampler.compare(100.3, a, {0: dict(a[0], files={}), 1: empty})
                found = [f[1] for f in chaos.check_removals(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)
                    self.assertIn("removed while %d KB were free" % (free * 1024 + 100 * 1024), got)

    def test_limits_and_removals_of_the_boot_that_ran_then(self):
        # Boot 1 ran with a card whose free-space limit was 900 MB; boot 3 with 300 MB. A removal
        # in boot 3 at 500 MB free is judged by boot 3's limit (or boot 2's, for a removal seen
        # as boot 3 starts), and its log line must come from one of them.
        self.boots([[TERM], [TERM], [TERM]], ["user break, status 0"] * 3)
        rel = "mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt"
        self.log(1, "D__OW_Check_Disk[0190]: free sizeK:800000KB, limit sizeK:900000KB[ x]\n"
                    "D___remove[0151]: removed: /%s\n" % rel)
        self.log(3, "D__OW_Check_Disk[0190]: free sizeK:500000KB, limit sizeK:300000KB[ x]\n")
        self.sampler.boot_start = {1: 100.0, 2: 200.0, 3: 300.0}
        self.sampler.removals = [{"t": 320.0, "slot": 0, "rel": rel, "kind": "normal", "size": 5 << 20,
                                  "count": 10, "free_kb": 500000, "media_kb": 50000}]
        found = [f[1] for f in chaos.check_removals(self.evidence())]
        self.assertEqual(len(found), 1, found)
        self.assertIn("removed with no removal logged", found[0])
        self.log(3, "D___remove[0151]: removed: /%s\n" % rel)
        found = [f[1] for f in chaos.check_removals(self.evidence())]
        self.assertEqual(len(found), 1, found)
        self.assertIn("removed while 500000 KB were free (limit 300000 KB)", found[0])
        # The same removal in boot 1 went while its limit was exceeded.
        self.sampler.removals[0]["t"] = 120.0
        self.assertEqual(chaos.check_removals(self.evidence()), [])
        # In the middle of boot 2, which logged the 300 MB limit: boot 1's 900 MB is no longer its
        # limit, nor boot 1's removal line its line.
        self.log(2, "D__OW_Check_Disk[0190]: free sizeK:500000KB, limit sizeK:300000KB[ x]\n")
        self.sampler.removals[0]["t"] = 250.0
        found = [f[1] for f in chaos.check_removals(self.evidence())]
        self.assertEqual(len(found), 1, found)
        self.assertIn("removed with no removal logged", found[0])
        self.log(2, "D___remove[0151]: removed: /%s\n" % rel)
        found = [f[1] for f in chaos.check_removals(self.evidence())]
        self.assertEqual(len(found), 1, found)
        self.assertIn("(limit 300000 KB)", found[0])
        # Seen as boot 2 began: boot 1's limit and line still count.
        self.sampler.removals[0]["t"] = 202.0
        self.assertEqual(chaos.check_removals(self.evidence()), [])


class SmallRemovalTest(Fixture):
    def test_a_small_recording_goes_only_after_its_own_calls_were_refused(self):
        # A closed event recording under 1 MiB, logged as removed on a card with room, while the
        # card had a stall (no call refused) or while another file's writes failed: neither is a
        # recording that failed its first writes. Its own write refused in that boot is.
        rel = "mnt/mmc0/media/event/20260101/10/0000000007_x.mdt"
        other = "/mnt/mmc0/media/normal/20260101/10/0000000008_x.mdt"
        cases = [
            ("a stall, nothing refused", [], "removed while"),
            ("another file's write refused", [(110.0, other)], "removed while"),
            ("its own write refused in an earlier boot", [(50.0, "/" + rel)], "removed while"),
            ("its own write refused", [(110.0, "/" + rel)], None),
            ("its index's creation refused (both files removed)", [(110.0, "/" + rel[:-4] + ".mdx")], None),
            ("another recording's index refused", [(110.0, other[:-4] + ".mdx")], "removed while"),
        ]
        for name, refusals, want in cases:
            with self.subTest(name):
                self.boots([[TERM], [TERM]], ["user break, status 0"] * 2)
                self.log(2, "D__OW_Check_Disk[0190]: free sizeK:1KB, limit sizeK:300000KB[ x]\n"
                            "D___remove[0151]: removed: /%s\n" % rel)
                for path in ("sim/card/mmc0.refused",):
                    if os.path.exists(os.path.join(self.root, path)):
                        os.remove(os.path.join(self.root, path))
                self.board_boots([0.0, 100.0])
                for at, path in refusals:
                    self.refused(0, at, path)
                self.sampler.trouble[0] = [(105.0, True)]  # a stall 400 on the card all along
                self.sampler.removals = [{"t": 120.0, "slot": 0, "rel": rel, "kind": "event", "size": 600 << 10,
                                          "count": 10, "free_kb": 9000000, "media_kb": 50000}]
                found = [f[1] for f in chaos.check_removals(self.evidence())]
                if want is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(want, found[0])


class EcallTest(Fixture):
    """Record mode 4's e-call recordings (/mnt/mmc0/ecall/) are read, and none goes but by a format
    asked for the card."""

    REL = "mnt/mmc0/ecall/0000000003_20260101_100000_001.mdt"

    def test_an_ecall_recording_read_to_its_end(self):
        self.boots([[TERM]], ["user break, status 0"])
        put(self.root, self.REL, mdt_bytes(closed=False))
        found = [f[1] for f in chaos.check_files(self.evidence())]
        self.assertEqual(len(found), 1, found)
        self.assertIn("0000000003_20260101_100000_001.mdt: no end record", found[0])

    def test_an_ecall_recording_that_goes(self):
        put(self.root, self.REL, mdt_bytes())
        cases = [("gone, logged as removed, on a full card", [], ["an e-call recording removed"]),
                 ("gone with a format asked for the card", [(10.0, "mkdosfs -F 32 /dev/mmcblk0p1")], [])]
        for name, formats, want in cases:
            with self.subTest(name):
                self.boots([[TERM]], ["user break, status 0"])
                self.log(1, "D__OW_Check_Disk[0190]: free sizeK:1KB, limit sizeK:300000KB[ x]\n"
                            "D___remove[0151]: removed: /%s\n" % self.REL)
                self.sampler = chaos.Sampler(self.root)
                self.sampler.clock, self.sampler.boot_start = 0.0, {1: 0.0}
                looks = [chaos.steady_look(self.root, 0)]
                self.assertIn(self.REL, looks[0]["files"])
                looks[0]["free"] = 1000
                after = dict(looks[0], files={})
                self.sampler.compare(12.0, {0: looks[0], 1: looks[0]}, {0: after, 1: looks[0]})
                self.sampler.removals = [r for r in self.sampler.removals if r["slot"] == 0]
                self.sampler.formats = formats
                if formats:
                    self.log(1, "SD format_mask = 1, format mode 2 : REMOTE FORMAT\n")
                    self.plan.lines.insert(0, ("host_file /x/zlx4.json {}", 0, ("remote", "MEDIAFORMAT")))
                found = [f[1] for f in chaos.check_removals(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)


class CleanAndOutputTest(Fixture):
    def test_a_flag_or_a_count_on_a_card_with_no_fault(self):
        self.boots([[("card_fault 0 fail EIO", ("fault", 0)), TERM]], ["user break, status 0"])
        self.refused(0, 1.0, "/mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt")
        self.log(1, "Write Error Occure SD1!!!!\n")
        with open(os.path.join(self.root, "mnt/user0/corrupted_sd0"), "w") as f:
            f.write("E\n")
        self.assertEqual(chaos.check_clean(self.evidence()), [])  # card 0 had its fault
        self.log(1, "Write Error Occure SD2!!!!\n")
        self.sampler.formats = [(1.0, "mkdosfs -F 32 /dev/mmcblk1p1")]
        found = [f[1] for f in chaos.check_clean(self.evidence())]
        self.assertEqual(len(found), 2)
        self.assertTrue(found[0].startswith("card 1: boot 1 logs 'Write Error Occure SD2!'"))
        self.assertTrue(found[1].startswith("card 1: formatted"))

    def test_a_card_counts_as_faulted_only_from_a_refusal_before_it(self):
        # Card 1 fails; card 0 has a stall tagged in the plan (no call refused) or is refused only
        # after its flag or count: neither excuses card 0's flag, count or automatic format.
        stall = ("card_fault 0 stall 400", ("fault", 0))
        fail1 = ("card_fault 1 fail EIO", ("fault", 1))
        count = "D__corrupt_flag_count[0341]: CorruptedSD[0]C write failure counted. restart\n"
        cases = [
            ("a stall, nothing refused: a flag", [], 120.0, "", ["card 0: a corrupted-card flag"]),
            ("refused after the flag was seen", [(130.0, -1)], 120.0, "", ["card 0: a corrupted-card flag"]),
            ("refused before the flag", [(110.0, -1)], 120.0, "", []),
            ("counted before its refusal in the boot", [(110.0, 1000)], None, count, ["card 0: boot 1 logs"]),
            ("counted after its refusal", [(110.0, 0)], None, count, []),
        ]
        for name, refusals, flag_at, log, want in cases:
            with self.subTest(name):
                self.plan = chaos.Plan(1)
                self.plan.cards = 2
                self.boots([[stall, fail1, TERM]], ["user break, status 0"])
                self.log(1, log)
                self.board_boots([0.0])
                self.refused(1, 100.0, "/mnt/mmc1/media/normal/20260101/10/0000000001_x.mdt")
                if os.path.exists(os.path.join(self.root, "sim/card/mmc0.refused")):
                    os.remove(os.path.join(self.root, "sim/card/mmc0.refused"))
                for at, out in refusals:
                    self.refused(0, at, "/mnt/mmc0/media/normal/20260101/10/0000000002_x.mdt", out=out)
                self.sampler.flags, self.sampler.flag_seen = set(), {}
                if flag_at is not None:
                    self.sampler.flags.add(0)
                    self.sampler.flag_seen[0] = flag_at
                found = [f[1] for f in chaos.check_clean(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertTrue(got.startswith(w), got)

    def test_a_refusal_long_before_excuses_no_flag_or_count(self):
        # Card 0 refused a call in boot 1 (at 110 s) only: a flag minutes later, or a count in
        # boot 2, is no failure its card had then.
        count = "D__corrupt_flag_count[0341]: CorruptedSD[0]C write failure counted. restart\n"
        for name, flag_at, log2, want in (("a flag shortly after", 120.0, "", []),
                                          ("a flag minutes after", 400.0, "", ["card 0: a corrupted-card flag"]),
                                          ("a count in the next boot", None, count, ["card 0: boot 2 logs"])):
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.plan.cards = 1
                self.boots([[("card_fault 0 fail EIO 3", ("fault", 0)), TERM], [TERM]], ["user break, status 0"] * 2)
                self.board_boots([0.0, 200.0])
                self.refused(0, 110.0, "/mnt/mmc0/media/normal/20260101/10/0000000002_x.mdt", out=0)
                self.log(2, log2)
                if flag_at is not None:
                    self.sampler.flags, self.sampler.flag_seen = {0}, {0: flag_at}
                found = [f[1] for f in chaos.check_clean(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertTrue(got.startswith(w), got)

    def test_a_flag_for_a_card_its_start_found_unwritable(self):
        # No call refused: the recorder's own reason in the flag's boot excuses it, one logged in
        # another boot does not.
        ro = "mmc0 exist check [1]\nMMC[0]-MOUNT RW :     [NO]\n"
        for name, log1, log2, want in (("read-only at the flag's start", "", ro, []),
                                       ("read-only a boot before", ro, "", ["card 0: a corrupted-card flag"])):
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.plan.cards = 1
                self.boots([[TERM], [TERM]], ["user break, status 0"] * 2)
                self.board_boots([0.0, 200.0])
                self.log(1, log1)
                self.log(2, log2)
                self.sampler.flags, self.sampler.flag_seen = {0}, {0: 205.0}
                found = [f[1] for f in chaos.check_clean(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertTrue(got.startswith(w), got)

    def test_a_flood_of_lines(self):
        self.boots([[TERM]], ["user break, status 0"])
        self.assertEqual(chaos.check_output(self.evidence()), [])
        self.log(1, "retry the card\n" * 5000)
        self.assertEqual([f[1] for f in chaos.check_output(self.evidence())],
                         ["boot 1: 5001 lines in 1 s", "boot 1: 'retry the card' stands 5000 times in 1 s"])


class RecordingTest(Fixture):
    def test_no_growth_in_the_healthy_phase(self):
        self.boots([[("host_file /x/healthy.mark healthy", None), ("run 60", None), ("host_file /x/end.mark end", None),
                     TERM]], ["user break, status 0"])
        self.sampler.snapshots = {"healthy": 100.0, "end": 160.0}
        self.sampler.growth = [(100.0 + i, 1000 * i) for i in range(61)]
        put(self.root, "mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt", mdt_bytes(
            frames=[(0, 100 + i) for i in range(61)]))
        self.assertEqual(chaos.check_recording(self.evidence()), [])
        self.sampler.growth = [(100.0 + i, 1000 * min(i, 20)) for i in range(61)]
        found = chaos.check_recording(self.evidence())
        self.assertIn("no new frames on the cards", found[0][1])
        # A host stall the camera reported excuses its own length of the gap, no more.
        self.log(1, "sim camera /dev/video0: host stall, no frames from 121.500000 to 148.000000\n")
        self.assertEqual(chaos.check_recording(self.evidence()), [])
        self.log(1, "sim camera /dev/video1: host stall, no frames from 121.500000 to 148.000000\n")  # counted once
        self.log(1, "sim camera /dev/video1: host stall, no frames from 148.000000 to 150.000000\n")
        self.sampler.growth = [(100.0 + i, 1000 * min(i, 20)) for i in range(71)]
        self.sampler.snapshots["end"] = 170.0
        found = chaos.check_recording(self.evidence())
        self.assertIn("28 s of it a host stall", found[0][1])
        # The recorder ended before the phase: its steps skipped, the marks written all the same.
        found = chaos.check_recording(self.evidence("note: step 2 (run) skipped: the recorder has ended\n"))
        self.assertIn("the healthy phase was not played", found[0][1])


class RecordingModesTest(Fixture):
    """The recording check by what the record mode records: every enabled channel's frames
    throughout the phase where it records continuously, the phase's panic event where it records
    only events."""

    NORMAL = "mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt"
    EVENT = "mnt/mmc0/media/event/20260101/10/0000000001_x.mdt"

    def phase(self, mode, rear, event_mark=False):
        self.plan = chaos.Plan(1)
        self.plan.cards, self.plan.mode, self.plan.m = 1, mode, {"channels": 2}
        lines = [("setting DEVICE CH1_ENABLE %d" % rear, None), ("setting EVENT RECBTN_RECCH 3", None),
                 ("host_file /x/healthy.mark healthy", None),
                 ("run 60", None), ("host_file /x/end.mark end", None), TERM]
        self.boots([lines], ["user break, status 0"])
        self.sampler.snapshots = {"healthy": 100.0, "end": 160.0}
        if event_mark:
            self.sampler.snapshots["event"] = 110.0
        self.sampler.growth = [(100.0 + i, 1000 * i) for i in range(61)]

    def test_enabled_channels(self):
        cases = [({"channels": 1}, ["setting DEVICE CH1_ENABLE 1"], [0]),
                 ({"channels": 2}, [], [0]),
                 ({"channels": 2}, ["setting DEVICE CH1_ENABLE 1"], [0, 1]),
                 ({"channels": 2}, ["setting DEVICE CH0_ENABLE 0", "setting DEVICE CH1_ENABLE 1"], [1])]
        for m, lines, want in cases:
            with self.subTest(lines=lines):
                plan = chaos.Plan(1)
                plan.m = m
                for text in lines:
                    plan.add(text)
                self.assertEqual(chaos.enabled_channels(plan), want)

    def test_every_enabled_channel_throughout_the_phase(self):
        # The rear camera's frames stop 20 s into the phase while the front camera's go on (the
        # cards grow all along).
        front = [(0, 100 + i) for i in range(61)]
        rear = [(1, 100 + i) for i in range(21)]
        put(self.root, self.NORMAL, mdt_bytes(frames=front + rear))
        self.phase(1, rear=0)
        self.assertEqual(chaos.check_recording(self.evidence()), [])  # the rear camera is off
        self.phase(1, rear=1)
        found = [f[1] for f in chaos.check_recording(self.evidence())]
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith("channel 1: no frames on the cards from"), found)
        # Channel 1 had none at all; the front camera's start late in the phase.
        put(self.root, self.NORMAL, mdt_bytes(frames=[(0, 130 + i) for i in range(31)]))
        found = [f[1] for f in chaos.check_recording(self.evidence())]
        self.assertEqual(len(found), 2, found)
        self.assertIn("channel 0: no frames", found[0])
        self.assertTrue(found[1].endswith("(none in it at all)"), found)
        # A host stall the camera reported over the front camera's gap excuses it.
        self.log(1, "sim camera /dev/video0: host stall, no frames from 101.000000 to 129.000000\n")
        self.plan.m = {"channels": 1}
        self.assertEqual(chaos.check_recording(self.evidence()), [])

    def test_the_event_of_the_events_only_mode(self):
        event = [(ch, 108 + i) for i in range(6) for ch in (0, 1)]
        put(self.root, self.EVENT, mdt_bytes(frames=event))
        self.phase(2, rear=1, event_mark=True)
        self.sampler.growth = [(100.0 + i, 0 if i < 14 else 5000) for i in range(61)]
        # The frames and the growth alone may be a shock's event: the key must be taken as one.
        self.assertEqual([f[1] for f in chaos.check_recording(self.evidence())],
                         ["the panic key at %s was not taken as an event (no 'Panic Event On' in boot 1)" %
                          chaos.time.strftime("%H:%M:%S", chaos.time.localtime(110.0))])
        self.log(1, "D__SetPanicEvent[0338]: Action : Panic Event On\n")
        self.assertEqual(chaos.check_recording(self.evidence()), [])
        # No continuous recording is asked of it: the cards stood still but for the event.
        self.sampler.growth = [(100.0 + i, 0) for i in range(61)]
        found = [f[1] for f in chaos.check_recording(self.evidence())]
        self.assertEqual(found, ["the panic event at %s: nothing new on the cards to the end of the phase" %
                                 chaos.time.strftime("%H:%M:%S", chaos.time.localtime(110.0))])
        # Written late (past the bound after the event's end), or without the rear camera.
        self.sampler.growth = [(100.0 + i, 0 if i < 40 else 5000) for i in range(61)]
        self.assertIn("nothing new on the cards until", chaos.check_recording(self.evidence())[0][1])
        self.sampler.growth = [(100.0 + i, 0 if i < 14 else 5000) for i in range(61)]
        put(self.root, self.EVENT, mdt_bytes(frames=[(0, 108 + i) for i in range(6)]))
        found = [f[1] for f in chaos.check_recording(self.evidence())]
        self.assertEqual(len(found), 1, found)
        self.assertIn("no frames of channel 1 of its time", found[0])
        # The key not pressed at all.
        del self.sampler.snapshots["event"]
        self.assertIn("panic key was not pressed", chaos.check_recording(self.evidence())[0][1])


FIRST_1 = "D__SD_select_path[0114]: SD Count:2, P1 SD slot:1\n"
STARTED = "Info(recorder) network program: /opt/app/net_zlx started, pid 42 (service type 1)\n"


class RecoveryTest(Fixture):
    """A last chaos boot's recovery phase, its faults cleared in place: recording and delivery come
    back within the boot, but what a rule keeps off until the next start, shown by the recorder's
    own line before the phase's end."""

    NORMAL = "mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt"
    WAITING = "mnt/mmc0/20260101_100000_P_.event"

    def phase(self, before="", during="Action : Panic Event On\n", service="none"):
        """The phase from 100 to 145 (host clock), its event at 108; BEFORE is logged before the
        recovery mark, DURING between it and the phase's end, and a line after that."""
        self.plan.cards, self.plan.mode, self.plan.m, self.plan.service = 1, 1, {"channels": 1}, service
        self.boots([[("host_file /x/recover.mark recover", None), ("run 8", None),
                     ("host_file /x/revent.mark revent", None), ("key record hold 2500", None), ("run 37", None),
                     ("host_file /x/recovered.mark recovered", None), TERM]], ["user break, status 0"])
        self.log(1, before)
        start = os.path.getsize(os.path.join(self.root, "sim/recorder.log"))
        self.log(1, during)
        stop = os.path.getsize(os.path.join(self.root, "sim/recorder.log"))
        self.log(1, "after the phase\n")
        self.sampler.snapshots = {"recover": 100.0, "revent": 108.0, "recovered": 145.0}
        self.sampler.mark_out = {"recover": [1, start], "revent": [1, start], "recovered": [1, stop]}

    def recording(self, grows):
        self.sampler.growth = [(100.0 + i, 1000 * i if grows else 0) for i in range(46)]
        put(self.root, self.NORMAL, mdt_bytes(frames=[(0, 100 + i) for i in range(46 if grows else 1)]))

    def test_recording_comes_back_but_where_a_rule_keeps_it_off(self):
        pulled = "D__card_removed[0157]: Detect SD Card Changing. Error Process Start!!\n"
        failed = "E__check_write_failures[0139]: Write Error Occure SD1!!!!\n"
        moved = "E__leave_given_up_cards[0110]: SD1 left unused: recording goes on on the other card\n"
        cases = [
            ("recording back", True, "", "Action : Panic Event On\n", []),
            ("kept off", False, "", "Action : Panic Event On\n", ["no new frames", "channel 0: no frames"]),
            ("the phase's key lost (one taken before it)", True, "Action : Panic Event On\n", "", ["Panic Event On"]),
            # (The marks count the output's bytes as written, its colours too.)
            ("recording back, colours in the output before it", True, "\x1b[39mInfo(recorder) x\x1b[0m\n" * 50,
             "Action : Panic Event On\n", []),
            ("recording back, lines ended in CR LF before it", True, "D__sort_rtx_file_2SD[0334]: debug\r\n" * 50,
             "Action : Panic Event On\n", []),
            ("a card in use left its slot", False, pulled, "Action : Panic Event On\n", []),
            ("no usable card at the start", False, "D__Config_SD_Check_Exist[0217]: SD is not Valid!!!(0).\n", "", []),
            ("the card's writes failed in the phase", False, "", failed, []),
            ("... and recording moved to the other card", False, failed, moved + "Action : Panic Event On\n",
             ["no new frames", "channel 0"]),
            ("a card in use left its slot, a re-probe found it again (the Wi-Fi SD card given back)", False,
             pulled + "D__export_record[0377]: GBL validSD Set : 1\n", "Action : Panic Event On\n",
             ["no new frames", "channel 0"]),
        ]
        for name, grows, before, during, want in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.phase(before, during)
                self.recording(grows)
                found = [f[1] for f in chaos.check_recovery(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for text, w in zip(found, want):
                    self.assertIn(w, text)
                    self.assertTrue(text.startswith("boot 1: "), text)
        # The rule's line after the phase excuses nothing in it.
        self.tearDown()
        self.setUp()
        self.phase("", "Action : Panic Event On\n")
        self.log(1, pulled)
        self.recording(False)
        self.assertEqual(len(chaos.check_recovery(self.evidence())), 2)
        # A phase the boot's end cut short is the healthy boot's to judge.
        self.assertEqual(chaos.check_recovery(self.evidence("note: step 5 (run) skipped: the recorder has ended\n")), [])

    def test_the_event_recording_of_modes_3_and_4(self):
        # The phase's key (at 108) makes an event recording of its own: frames of its seconds
        # before and after the key in media/event (mode 3) or slot 0's ecall/ (mode 4), not only
        # in the continuous recording (which has them in every case here).
        event = "mnt/mmc0/media/event/20260101/10/0000000001_20260101_100000_001.mdt"
        ecall = "mnt/mmc0/ecall/0000000001_20260101_100000_001.mdt"
        both = ["before the key in %s", "after the key in %s"]
        cases = [(3, event, range(105, 114), []),
                 (3, None, (), [w % "media/event" for w in both]),
                 (3, ecall, range(105, 114), [w % "media/event" for w in both]),
                 (3, event, range(105, 108), ["after the key in media/event"]),
                 (4, ecall, range(105, 114), []),
                 (4, event, range(105, 114), [w % "ecall" for w in both])]
        for mode, rel, seconds, want in cases:
            with self.subTest(mode=mode, rel=rel, seconds=seconds):
                self.tearDown()
                self.setUp()
                self.phase()
                self.plan.mode = mode
                self.recording(True)
                if rel:
                    put(self.root, rel, mdt_bytes(frames=[(0, t) for t in seconds]))
                found = [f[1] for f in chaos.check_recovery(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)

    def test_a_card_that_lost_writes_in_the_boot_is_judged_by_its_growth(self):
        # The recording then under way is unreadable past what was lost: frames are not asked of
        # it, the cards' growth is; a loss in the boot counts even once cleared.
        for lines, frames_asked in (([], True), ([("card_fault 0 lose", ("fault", 0))], False),
                                    ([("card_fault 0 lose", ("fault", 0)), ("card_fault 0 clear", ("clear", 0))],
                                     False)):
            with self.subTest(lines=lines):
                self.tearDown()
                self.setUp()
                self.plan.lines = [(t, 1, tag) for t, tag in lines]
                self.phase()
                self.sampler.growth = [(100.0 + i, 1000 * i) for i in range(46)]
                found = [f[1] for f in chaos.check_recovery(self.evidence())]
                self.assertEqual(bool(found), frames_asked, found)

    def test_delivery_comes_back_but_in_a_health_wait_too_long_for_the_phase(self):
        out_of_reach = "Info(zlx:uploader) Ipc System Log 1 ---\n"
        cases = [
            ("gone", [], "", []),
            ("waited", [self.WAITING], "", ["waited on the card through the recovery phase"]),
            ("the default health wait", [self.WAITING],
             "Info(zlx:uploader) Network timeout 180 sec, retry count 3 ea, retry interval 3 sec, health interval 600 sec\n"
             + out_of_reach, []),
            ("a health wait the phase outlasts", [self.WAITING],
             "Info(zlx4) health interval 20 sec \n" + out_of_reach, ["waited on the card"]),
            ("calls again after the wait", [self.WAITING], "health interval 600 sec\n" + out_of_reach +
             "Info(zlx:uploader) Ipc System Log 18 ---\n", ["waited on the card"]),
            ("the network program killed, none started since", [self.WAITING],
             "D__CheckNetwork[0346]: Network Process check     [Killed by signal 9(Killed)]\n"
             "D__CheckNetwork[0353]: Network Process terminated\n", []),
            # An end of its own excuses nothing (a crash is the ends check's; an exit is a fault).
            ("the network program exited by itself, none started since", [self.WAITING],
             "D__CheckNetwork[0344]: Network Process check     [Exited, status=1]\n"
             "D__CheckNetwork[0353]: Network Process terminated\n", ["waited on the card"]),
            ("the network program killed, then started again", [self.WAITING],
             "D__CheckNetwork[0346]: Network Process check     [Killed by signal 9(Killed)]\n"
             "D__CheckNetwork[0353]: Network Process terminated\n"
             "Info(recorder) network program: /opt/app/net_zlx4 started, pid 42 (service type 4)\n",
             ["waited on the card"]),
            # Work on a card other than the one the program works from waits for a later start
            # only where the start could not gather it: the card not in its slot then, or its
            # work logged left there.
            ("on the other card, not in its slot at the start", [self.WAITING],
             "D__SD_validation[0304]: MMC[0]-SD_EXIST :           [NO]\n" + FIRST_1 + STARTED, []),
            ("on the other card, in its slot at the start", [self.WAITING], FIRST_1 + STARTED,
             ["waited on the card"]),
            ("on the other card, its work left there", [self.WAITING], FIRST_1 + STARTED +
             "E__card_work_move[0723]: network work: 2 queued files left on card 0 for the next start\n", []),
            ("on the other card, but the last first card before the start is its", [self.WAITING],
             "D__SD_validation[0304]: MMC[0]-SD_EXIST :           [NO]\n" + FIRST_1 +
             "D__SD_select_path[0114]: SD Count:1, P1 SD slot:0\n" + STARTED, ["waited on the card"]),
            ("the program started again on its card", [self.WAITING],
             "D__SD_validation[0304]: MMC[0]-SD_EXIST :           [NO]\n" + FIRST_1 + STARTED +
             "Info(recorder) network program: started again on card 0, pid 43\n", ["waited on the card"]),
            ("the work moved to its card", [self.WAITING],
             "D__SD_validation[0304]: MMC[0]-SD_EXIST :           [NO]\n" + FIRST_1 + STARTED +
             "I__card_work_move[0201]: network work: moving up to 3 queued files from card 1 to card 0\n",
             ["waited on the card"]),
        ]
        for name, left, before, want in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.phase(before, service="vosk")
                self.recording(True)
                self.sampler.queues = {"recover": [self.WAITING], "recovered": left}
                found = [f[1] for f in chaos.check_recovery(self.evidence())]
                self.assertEqual(len(found), len(want), found)
                for text, w in zip(found, want):
                    self.assertIn(w, text)
        # The move's line of a file it left on the old card explains its wait up to the phase's
        # end, not one logged after it (in the boot's shutdown, or a later boot).
        left = "E__card_work_move[0411]: network work: /mnt/mmc0/tmp/work/20260101_100000_P_.event cannot be " \
            "read (EIO); left on the old card\n"
        for where, want in (("during", 0), ("after", 1), ("later boot", 1)):
            with self.subTest(left=where):
                self.tearDown()
                self.setUp()
                self.phase(service="vosk", during="Action : Panic Event On\n" + (left if where == "during" else ""))
                if where == "after":
                    self.log(1, left)
                elif where == "later boot":
                    with open(os.path.join(self.root, "sim/recorder.2.log"), "w") as f:
                        f.write(left)
                self.recording(True)
                self.sampler.queues = {"recover": [self.WAITING], "recovered": [self.WAITING]}
                self.assertEqual(len(chaos.check_recovery(self.evidence())), want)


class FormatTest(Fixture):
    """A format is judged by what asked for it: the request the recorder logs at that start, and
    the step before it that the request needs."""

    FAULT = ("card_fault 0 fail EIO", ("fault", 0))
    REMOTE = ("host_file /x/zlx4.json {}", ("remote", "MEDIAFORMAT"))
    AUTO = "SD format_mask = 1, format mode 3 : AUTO FORMAT\n"
    THERE = "D__SD_get_card_exist[0186]: mmc0 exist check [1]\n"
    RO = "D__SD_filesystem_check[0276]: MMC[0]-MOUNT RW :     [NO]\n"

    def play(self, autoformat, first_boot, second_log, formats=1):
        self.plan = chaos.Plan(1)
        self.plan.cards, self.plan.m = 1, {"autoformat": autoformat}
        self.boots([first_boot + [TERM], [TERM]], ["reboot, status 0", "user break, status 0"])
        self.log(2, second_log)
        self.sampler.boot_start = {1: 100.0, 2: 200.0}
        if os.path.exists(os.path.join(self.root, "sim/card/mmc0.refused")):
            os.remove(os.path.join(self.root, "sim/card/mmc0.refused"))
        if self.FAULT in first_boot:
            self.refused(0, 150.0, "/mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt")  # what the fault did
        self.sampler.formats = [(205.0 + i, "mkdosfs -F 32 /dev/mmcblk0p1") for i in range(formats)]
        return [why for _, _, _, why, _ in chaos.format_verdicts(self.evidence())]

    def test_verdicts(self):
        remote_log = "SD format_mask = 3, format mode 2 : REMOTE FORMAT\n"
        cases = [
            ("a remote command asked", False, [self.REMOTE], remote_log, 1, [None]),
            ("a remote format no command asked", False, [], remote_log, 1, ["a remote format in boot 2"]),
            ("automatic, after a fault", True, [self.FAULT], self.AUTO, 1, [None]),
            ("automatic, no fault", True, [], self.AUTO, 1,
             ["an automatic format in boot 2 of a card the fault layer refused no call on"]),
            ("automatic, after a stall that refused nothing", True, [("card_fault 0 stall 400", ("fault", 0))],
             self.AUTO, 1, ["an automatic format in boot 2 of a card the fault layer refused no call on"]),
            ("automatic on a model without it", False, [self.FAULT], self.AUTO, 1,
             ["an automatic format in boot 2 on a model without it"]),
            ("nothing logged", True, [self.FAULT], "", 1, ["boot 2 logs no format request"]),
            ("one request, two formats", True, [self.FAULT], self.AUTO, 2,
             [None, "boot 2 logs 1 format request(s), this is one more"]),
            ("the format key", False, [], "SD format_mask = 3, format mode 1 : MANUAL FORMAT\n", 1,
             ["a manual format in boot 2, and no step asked for one"]),
            # The recorder's own reason at that start: its card there but mounted read-only, or
            # with nothing to mount (blank); not another slot's card, nor one not there.
            ("automatic, the card mounted read-only", True, [], self.THERE + self.RO + self.AUTO, 1, [None]),
            ("automatic, a blank card", True, [], self.THERE + "D__SD_validation[0312]: MMC[0]-MOUNT :     [NO]\n" +
             self.AUTO, 1, [None]),
            ("automatic, the other slot's card read-only", True, [],
             "D__SD_get_card_exist[0186]: mmc1 exist check [1]\n" + self.RO.replace("[0]", "[1]") + self.AUTO, 1,
             ["an automatic format in boot 2 of a card the fault layer refused no call on"]),
            ("automatic, no card there", True, [],
             "D__SD_get_card_exist[0186]: mmc0 exist check [0]\nD__SD_validation[0312]: MMC[0]-MOUNT :     [NO]\n" +
             self.AUTO, 1, ["an automatic format in boot 2 of a card the fault layer refused no call on"]),
        ]
        for name, autoformat, first, log, n, want in cases:
            with self.subTest(name):
                got = self.play(autoformat, first, log, n)
                self.assertEqual(len(got), len(want))
                for g, w in zip(got, want):
                    self.assertTrue(g == w if w is None else (g or "").startswith(w), (g, w))

    def test_a_format_the_power_cut_in_its_run(self):
        # Boot 2 takes the remote format boot 1 asked for at its start and the power goes in the
        # format program (sim/power_cut.log: op "run", boot 2's pid); the looks see that format
        # only as boot 3 begins, and boot 3 formats the card the cut left unformatted
        # automatically. Both are the rules'; without the cut's line they are not.
        remote = "SD format_mask = 3, format mode 2 : REMOTE FORMAT\n"
        run = "D__run_format[0108]: CMD : mkdosfs -F 32 -s 64 -n PXCAM /dev/mmcblk0p1\n"
        not_cut = ["an automatic format in boot 3 of a card the fault",
                   "boot 3 logs 1 format request(s), this is one more"]
        for name, cut, log, want in (
                ("the cut logged", True, remote + run, [None, None]),
                ("no cut logged", False, remote + run, not_cut),
                # (The recorder runs programs at its shutdown too: a cut there is not the format's.)
                ("the cut in a program run after the format's end", True,
                 remote + run + "D__SD_AutoFormat[0355]: ===== MMC0 format end...=====\n", not_cut)):
            with self.subTest(name):
                self.plan = chaos.Plan(1)
                self.plan.cards, self.plan.m = 1, {"autoformat": True}
                self.boots([[self.REMOTE, TERM], [TERM], [TERM]],
                           ["user break, status 0", "power cut, status 97", "reboot, status 0"])
                self.log(2, log)
                self.log(3, self.AUTO)
                self.board_boots([100.0, 200.0, 300.0])
                with open(os.path.join(self.root, "sim/power_cut.log"), "w") as f:
                    f.write("101 recorder run 55 345222\n" if cut else "")
                self.sampler.formats = [(301.0, "mkdosfs -F 32 /dev/mmcblk0p1"),
                                        (305.0, "mkdosfs -F 32 /dev/mmcblk0p1")]
                got = [why for _, _, _, why, _ in chaos.format_verdicts(self.evidence())]
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertTrue(g == w if w is None else (g or "").startswith(w), (g, w))

    def test_what_asked_is_used_up_by_its_format(self):
        # Boot 2 formats for what boot 1 asked; boot 3 formats again: a card asked once and
        # formatted at every start since fails, one still failing (or asked again) may.
        remote = "SD format_mask = 3, format mode 2 : REMOTE FORMAT\n"
        cases = [
            ("automatic, the card healed", [self.FAULT], [], self.AUTO, None,
             "an automatic format in boot 3 of a card the fault layer refused no call on since its format in "
             "boot 2"),
            ("automatic, the card still failing", [self.FAULT], [], self.AUTO, [(250.0, True)], None),
            ("automatic, failing again in boot 2", [self.FAULT], [self.FAULT], self.AUTO,
             [(210.0, True), (220.0, False)], None),
            ("remote, asked once", [self.REMOTE], [], remote, None,
             "a remote format in boot 3, and no remote command asked for one since its format in boot 2"),
            ("remote, asked again in boot 2", [self.REMOTE], [self.REMOTE], remote, None, None),
        ]
        for name, first, second, log, trouble, want in cases:
            with self.subTest(name):
                self.plan = chaos.Plan(1)
                self.plan.cards, self.plan.m = 1, {"autoformat": True}
                self.boots([first + [TERM], second + [TERM], [TERM]], ["reboot, status 0"] * 2 +
                           ["user break, status 0"])
                self.log(2, log)
                self.log(3, log)
                self.sampler.boot_start = {1: 100.0, 2: 200.0, 3: 300.0}
                if os.path.exists(os.path.join(self.root, "sim/card/mmc0.refused")):
                    os.remove(os.path.join(self.root, "sim/card/mmc0.refused"))
                # The fault's refusals: the first boot's, and those while the card failed after.
                for at in [150.0] + [t for t, bad in trouble or [] if bad]:
                    self.refused(0, at + 1, "/mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt")
                self.sampler.formats = [(205.0, "mkdosfs -F 32 /dev/mmcblk0p1"),
                                        (305.0, "mkdosfs -F 32 /dev/mmcblk0p1")]
                got = [why for _, _, _, why, _ in chaos.format_verdicts(self.evidence())]
                self.assertEqual(got, [None, want])

    def test_a_format_nothing_asked_for_fails_removals_and_clean(self):
        # A card with a fault injected (the clean check leaves its flags to it), formatted with no
        # request: its recordings went with no removal logged.
        self.play(True, [self.FAULT], "")
        rel = "mnt/mmc0/media/normal/20260101/10/0000000001_x.mdt"
        self.sampler.removals = [{"t": 206.0, "slot": 0, "rel": rel, "kind": "normal", "size": 5 << 20,
                                  "count": 10, "free_kb": 9000000, "media_kb": 50000}]
        found = [f[1] for f in chaos.check_removals(self.evidence())]
        self.assertEqual(len(found), 2, found)
        self.assertIn("a format nothing asked for: boot 2 logs no format request", found[0])
        self.assertIn("removed with no removal logged", found[1])
        self.assertEqual(chaos.check_clean(self.evidence()), [])
        # Asked for: the format takes the card's recordings, nothing fails.
        self.log(2, self.AUTO)
        self.assertEqual(chaos.check_removals(self.evidence()), [])
        # The same format of a card with no fault injected fails the clean check too.
        self.play(True, [], self.AUTO)
        self.assertIn("card 0: formatted (mkdosfs -F 32 /dev/mmcblk0p1) before any call on it was refused: an "
                      "automatic",
                      chaos.check_clean(self.evidence())[0][1])


class DeliveryTest(Fixture):
    def test_what_waits_too_long_or_arrives_twice(self):
        self.plan.service = "zlx4"
        self.boots([[("host_file /x/healthy.mark healthy", None), ("run 60", None), ("host_file /x/end.mark end", None),
                     TERM]], ["user break, status 0"])
        log = os.path.join(self.top, "zlx4.log")
        with open(log, "w") as f:
            # The clip waiting at the phase's start: refused before it, taken in it.
            clip = ', "decoded": {"event_time": {"year": 2026, "month": 1, "day": 2, "hour": 3, "minute": 4, ' \
                '"second": 5}}'
            f.write('{"path": "/UploadEvent", "body_hex": "aa", "status": 500%s}\n' % clip)
            f.write('{"path": "/UploadEvent", "body_hex": "aa", "status": 200%s}\n' % clip)
            f.write('{"path": "/UploadEvent", "body_hex": "bb", "status": 200}\n')
        self.sampler.snapshots = {"healthy": 100.0, "end": 160.0}
        self.sampler.log_lines = {"healthy": 1, "end": 3}
        self.sampler.queues = {"healthy": ["mnt/mmc0/20260102_030405.event"], "end": ["mnt/mmc0/b.drv"]}
        self.sampler.first_seen = {"queue:mnt/mmc0/20260102_030405.event": 90.0, "queue:mnt/mmc0/b.drv": 150.0}
        ev = chaos.Evidence(self.plan, self.root, self.summary, self.sampler, server_log=log)
        self.assertEqual(chaos.check_delivery(ev), [])
        # Queued early in the phase and still there at its end; the same upload twice.
        self.sampler.first_seen["queue:mnt/mmc0/b.drv"] = 120.0
        with open(log, "a") as f:
            f.write('{"path": "/UploadEvent", "body_hex": "bb", "status": 200}\n')
        found = [f[1] for f in chaos.check_delivery(ev)]
        self.assertEqual(len(found), 2, found)
        self.assertTrue(found[0].startswith("mnt/mmc0/b.drv waited on the card 40 s"))
        self.assertTrue(found[1].startswith("/UploadEvent: the same body arrived 2 times"))
        # The move's line of a file it left on the old card explains its wait when logged up to
        # the end mark, not after it.
        left = "E__card_work_move[0411]: network work: /mnt/mmc0/tmp/work/b.drv not moved (no room); left on the " \
            "old card\n"
        size = os.path.getsize(os.path.join(self.root, "sim/recorder.log"))
        self.log(1, left)
        ev = chaos.Evidence(self.plan, self.root, self.summary, self.sampler, server_log=log)
        for end, want in ((size, 2), (size + len(left), 1)):
            with self.subTest(end=end):
                self.sampler.mark_out = {"end": [1, end]}
                self.assertEqual(len(chaos.check_delivery(ev)), want)


class ArrivalTest(Fixture):
    """Delivery as arrival: each file gone from the card in the healthy phase is found at its test
    server by what it becomes on the wire."""

    T0, T1 = 1000.0, 1060.0

    def setUp(self):
        super().setUp()
        self.boots([[("host_file /x/healthy.mark healthy", None), ("run 60", None), ("host_file /x/end.mark end", None),
                     TERM]], ["user break, status 0"])
        self.sampler.snapshots = {"healthy": self.T0, "end": self.T1}
        self.sampler.log_lines = {"healthy": 0, "end": 0}
        self.sampler.queues = {"healthy": [], "end": []}
        self.log_path = os.path.join(self.top, "server.log")
        open(self.log_path, "w").close()

    def queue(self, name, at, waiting=False):
        self.sampler.first_seen["queue:" + name] = at
        if waiting:
            self.sampler.queues["healthy"].append(name)

    def server(self, *entries):
        with open(self.log_path, "a") as f:
            for e in entries:
                f.write(json.dumps(dict({"method": "POST", "status": 200}, **e)) + "\n")

    def found(self, service):
        self.plan.service = service
        ev = chaos.Evidence(self.plan, self.root, self.summary, self.sampler, server_log=self.log_path,
                            smtp_store=os.path.join(self.top, "smtp") if service == "tramo" else None)
        return [f[1] for f in chaos.check_delivery(ev)]

    def test_v4_clips_and_batches(self):
        event = {"year": 2026, "month": 12, "day": 17, "hour": 3, "minute": 59, "second": 2}
        cases = [
            ("arrived", [{"path": "/UploadEvent", "at": 1010, "body_hex": "aa", "decoded": {"event_time": event}},
                         {"path": "/UploadDriveData", "at": 1012, "body_hex": "bb",
                          "decoded": {"file_name": "20261217_035955_1.drv"}}], "", []),
            ("removed, never arrived", [], "", ["left the card and never reached the server"] * 2),
            ("answered 503 only", [{"path": "/UploadEvent", "at": 1010, "body_hex": "aa", "status": 503,
                                    "decoded": {"event_time": event}}], "", ["never reached"] * 2),
            # Taken, but flagged by the server as not decoding: nothing usable reached it.
            ("arrived, neither decoding", [{"path": "/UploadEvent", "at": 1010, "body_hex": "aa",
                                            "decoded": {"event_time": event}, "errors": ["unit 2 at offset 9"]},
                                           {"path": "/UploadDriveData", "at": 1012, "body_hex": "bb",
                                            "decoded": {"file_name": "20261217_035955_1.drv"},
                                            "errors": ["drive data is not a gzip stream"]}], "",
             ["never reached"] * 2),
            ("arrived before the phase", [{"path": "/UploadEvent", "at": 900, "body_hex": "aa",
                                           "decoded": {"event_time": event}}], "", ["never reached"] * 2),
            ("the program's drops, logged, the folder over its bounds", [],
             "Info(net_zlx4) unlink /tmp/network/work/20261217_035902.event by over count\n"
             "Info(net_zlx4) unlink /tmp/network/work/20261217_035955_1.drv by over size\n", [], [251, 210000]),
            # Two files queued: a bound's drop is a fault of the bound (one off by one drops all).
            ("the program's drops, logged, the folder under its bounds", [],
             "Info(net_zlx4) unlink /tmp/network/work/20261217_035902.event by over count\n"
             "Info(net_zlx4) unlink /tmp/network/work/20261217_035955_1.drv by over size\n",
             ["never reached"] * 2, [2, 400]),
            ("over its count only, a drop by size", [],
             "Info(net_zlx4) unlink /tmp/network/work/20261217_035902.event by over size\n",
             ["never reached"] * 2, [251, 400]),
            ("the bare unlink of a file it never sent", [], "unlink /tmp/network/work/20261217_035902.event\n"
             "unlink /tmp/network/work/20261217_035955_1.drv\n", ["never reached"] * 2),
            ("the clip twice", [{"path": "/UploadEvent", "at": t, "body_hex": b, "decoded": {"event_time": event}}
                                for t, b in ((1010, "aa"), (1030, "ab"))] + [
                                {"path": "/UploadDriveData", "at": 1012, "body_hex": "bb",
                                 "decoded": {"file_name": "20261217_035955_1.drv"}}], "",
             ["event 20261217_035902 arrived 2 times"]),
            ("a card file sent again (a second start of the service)",
             [{"path": "/UploadEvent", "at": 1010, "body_hex": "aa", "decoded": {"event_time": event}},
              {"path": "/UploadDriveData", "at": 1012, "body_hex": "bb",
               "decoded": {"file_name": "20261217_035955_1.drv"}}]
             + [{"path": "/UploadDriveData", "at": t, "body_hex": b, "decoded": {"file_name": "0000000001_x.drv"}}
                for t, b in ((1020, "c1"), (1040, "c2"))], "", []),
        ]
        for name, entries, log, want, *peak in cases:
            with self.subTest(name):
                open(self.log_path, "w").close()
                self.boot_log(log)
                self.sampler.queue_peak = {"1": {"0": peak[0]}} if peak else {}
                self.sampler.queues["healthy"] = []
                self.queue("mnt/mmc0/20261217_035902.event", 990.0, waiting=True)
                self.queue("mnt/mmc0/20261217_035955_1.drv", 1005.0)
                self.server(*entries)
                found = self.found("zlx4")
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)

    def test_a_bound_counts_its_own_kinds_on_its_own_card(self):
        # A file dropped by the count bound of its card's queue folder: excused only where a look
        # listed that card's folder over the bound in what the program's bound counts (net_zlx4:
        # finished event files and drive batches; the fleet client: its clips too; the mail
        # service: its numbered mails and SMS).
        many = 251
        cases = [("zlx4", "over its count on its own card", {0: [".event"] * many}, True),
                 ("zlx4", "the other card over its count", {0: [".event"], 1: [".event"] * many}, False),
                 ("zlx4", "clips it does not count", {0: [".mdt"] * many}, False),
                 ("vosk", "clips the fleet client counts", {0: [".mdt"] * many}, True),
                 ("zlx4", "temporary names and open clips", {0: [".tmp", ".tevent", ".log"] * many}, False),
                 ("tramo", "mails over its count", {0: [".eml"] * many}, True),
                 ("tramo", "other files in the outbox", {0: [".txt"] * many}, False)]
        for service, name, files, passes in cases:
            with self.subTest(name):
                root = os.path.join(self.top, "root-%d" % cases.index((service, name, files, passes)))
                os.makedirs(os.path.join(root, "sim"))
                self.root, self.sampler.root, self.sampler.service = root, root, service
                self.sampler.first_seen, self.sampler.last_seen, self.sampler.queue_peak = {}, {}, {}
                self.sampler.growth, self.sampler.boot_start = [], {}
                folder = "outbox" if service == "tramo" else "work"
                gone = "1000_D767.eml" if service == "tramo" else "20261217_035902.event"
                put(root, "mnt/mmc0/tmp/%s/%s" % (folder, gone), b"x")
                for slot, kinds in files.items():
                    for i, kind in enumerate(kinds):
                        put(root, "mnt/mmc%d/tmp/%s/%04d_2026%04d%s" % (slot, folder, i, i, kind), b"x")
                self.sampler.look()
                os.remove(os.path.join(root, "mnt/mmc0/tmp/%s/%s" % (folder, gone)))
                if service == "tramo":
                    os.makedirs(os.path.join(self.top, "smtp"), exist_ok=True)
                self.boot_log("Info(net) unlink /tmp/network/%s/%s by over count\n" % (folder, gone))
                found = [f for f in self.found(service) if gone in f]
                if passes:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn("never reached the server", found[0])

    def boot_log(self, text):
        with open(os.path.join(self.root, "sim/recorder.log"), "w") as f:
            f.write("Start DR Application\n" + text)

    def test_fleet_batch_found_by_its_first_second(self):
        # A batch named by its first record's local second; with interval 2 the first record sent
        # is the next (odd) second. Local time is UTC + 9 h here.
        self.queue("mnt/mmc0/20261217_034714.drv", 1010.0)
        first = calendar.timegm((2026, 12, 16, 18, 47, 15))
        chain = [{"kind": "fallback", "time": first}, {"kind": "fallback", "time": first + 2}]
        self.server({"path": "/api/uploadDriveData", "at": 1011, "body_hex": "cc", "drive_chain": chain,
                     "decoded": {"common": {"local_time": {"gmt_offset": 540}}}})
        self.assertEqual(self.found("vosk"), [])
        chain[0]["time"] = chain[1]["time"] = first + 60  # another batch's seconds
        open(self.log_path, "w").close()
        self.server({"path": "/api/uploadDriveData", "at": 1011, "body_hex": "cc", "drive_chain": chain,
                     "decoded": {"common": {"local_time": {"gmt_offset": 540}}}})
        self.assertIn("never reached the server", self.found("vosk")[0])
        # Its seconds, but a chain the server could not decode past them.
        chain[0]["time"], chain[1]["time"] = first, first + 2
        open(self.log_path, "w").close()
        self.server({"path": "/api/uploadDriveData", "at": 1011, "body_hex": "cc", "drive_chain": chain,
                     "chain_error": "record 3 at offset 96: unknown kind 0x7f",
                     "decoded": {"common": {"local_time": {"gmt_offset": 540}}}})
        self.assertIn("never reached the server", self.found("vosk")[0])

    def test_a_fleet_batch_sent_twice(self):
        # A batch named on an even second goes up from the odd second after (interval 2); sent
        # again, its body differs by the common block's send time only.
        self.queue("mnt/mmc0/20261217_034714.drv", 1010.0)
        first = calendar.timegm((2026, 12, 16, 18, 47, 15))
        chain = [{"kind": "fallback", "time": first}, {"kind": "fallback", "time": first + 2}]
        for at, sent in ((1011, 1), (1030, 20)):
            common = {"local_time": {"gmt_offset": 540, "second": sent}}
            self.server({"path": "/api/uploadDriveData", "at": at, "body_hex": "cc%02d" % sent, "drive_chain": chain,
                         "call": "uploadDriveData.%d" % sent,
                         "decoded": {"common": common, "driving_data": {"data": "0102"}}})
        found = self.found("vosk")
        self.assertEqual(len(found), 2, found)
        self.assertIn("drv 20261217_034714 arrived 2 times", found[0])
        self.assertIn("/api/uploadDriveData: the same body arrived 2 times", found[1])

    def test_a_file_without_its_time(self):
        # An event file a card fault left empty holds no time: dropped with its line, it is
        # accounted for; sent with the epoch as its time, it is a fault even on a troubled card.
        self.queue("mnt/mmc0/20261217_093650__E.event", 980.0, waiting=True)
        self.boot_log("Err (net_zlx:event_upload.cpp:253) /mnt/mmc0/20261217_093650__E.event holds no event time "
                      "(0 bytes), dropped\n")
        # The program writes its files whole: with no cut, kill or fault of its card while it was
        # seen, such a drop is a file it spoiled itself.
        self.assertIn("never reached the server", " ".join(self.found("vosk")))
        self.sampler.trouble[0] = [(900.0, True), (990.0, False)]
        self.assertEqual(self.found("vosk"), [])
        # A drive batch without its head, the same: only a cut, a kill or its card's fault spoils it.
        self.sampler.trouble[0] = []
        self.queue("mnt/mmc0/20261217_093700.drv", 985.0)
        self.log(1, "Err (net_zlx:drive_upload.cpp:141) Must be DRVHEADER: /mnt/mmc0/20261217_093700.drv skipped\n")
        self.assertEqual(len(self.found("vosk")), 2)
        self.summary = self.summary.replace("user break", "power cut").replace("status 0", "status 97")
        self.assertEqual(self.found("vosk"), [])
        epoch = {"year": 1970, "month": 1, "day": 1, "hour": 8, "minute": 59, "second": 59}
        self.server({"path": "/api/uploadEvent", "at": 1001, "body_hex": "dd", "decoded": {"event_data": {
            "event_time": epoch}}})
        self.assertIn("arrived with no time of its own", " ".join(self.found("vosk")))

    def test_a_batch_sent_under_its_name_has_no_stand_in(self):
        # A v4 drive batch goes up under its file name, which no fault of the card can take from
        # it: a card drive file's upload (named by its number) never stands for a lost batch.
        self.queue("mnt/mmc0/20261217_035955_1.drv", 1005.0)
        self.sampler.trouble[0] = [(900.0, True), (950.0, False)]
        self.server({"path": "/UploadDriveData", "at": 1012, "body_hex": "c1",
                     "decoded": {"file_name": "0000000001_x.drv"}})
        found = self.found("zlx4")
        self.assertEqual(len(found), 1, found)
        self.assertIn("never reached the server", found[0])

    def test_a_v4_batch_removed_at_the_next_start_goes_in_the_card_drive_file(self):
        # The service removes its unsent batches at its next boot-on and sends the card's drive
        # files: the one begun last at or before the batch's first second holds its records.
        self.queue("mnt/mmc0/20261217_035955_1.drv", 1005.0)
        put(self.root, "mnt/mmc0/driving/0000000001_20261217_034000.drv", b"")
        put(self.root, "mnt/mmc0/driving/0000000002_20261217_035954.drv", b"")
        put(self.root, "mnt/mmc0/driving/0000000003_20261217_040100.drv", b"")
        self.server({"path": "/UploadDriveData", "at": 1012, "body_hex": "c1",
                     "decoded": {"file_name": "0000000001_20261217_034000.drv"}},
                    {"path": "/UploadDriveData", "at": 1013, "body_hex": "c3",
                     "decoded": {"file_name": "0000000003_20261217_040100.drv"}})
        self.assertIn("never reached the server", self.found("zlx4")[0])  # others, not its own
        self.server({"path": "/UploadDriveData", "at": 1020, "body_hex": "c2",
                     "decoded": {"file_name": "0000000002_20261217_035954.drv"}})
        self.assertEqual(self.found("zlx4"), [])

    def test_mails_by_their_message_id(self):
        store = os.path.join(self.top, "smtp")
        os.makedirs(store)
        self.queue("mnt/mmc0/0000_D767.eml", 990.0, waiting=True)
        self.assertIn("0000_D767.eml (mail D767", self.found("tramo")[0])
        # Trashed after its tries, as the program logs: no arrival asked, where the program logged
        # as many failed tries of that mail and the relay as many failed calls (refused while cut,
        # cut, reset) while it waited, before the drop (the looks at 989 and 990 before it, at 995
        # and 996 after its last sighting); with the server never failing, the trash is a fault.
        trash = "Info(tramo:uploader) /tmp/network/outbox/0000_D767.eml moved to the trash after 3 failures%s\n"
        tried = "Info(tramo:uploader) transfer email /tmp/network/outbox/0000_D767.eml\n"
        failed = tried + "Err (tramo:uploader/uploader.cpp:470) Upload fail /tmp/network/outbox/0000_D767.eml\n"
        calls = [(991, "REFUSE id=1 (cut)"), (992, "CLOSE id=2 up=10 down=0 (cut)"),
                 (993, "CLOSE id=3 up=10 down=99 (end)"),
                 (994, "CLOSE id=4 up=10 down=0 (reset by the server: Connection reset by peer)")]
        no_reply = " (no final reply to its data)"
        cases = [("no failed call", failed * 3 + trash % "", [], False),
                 ("three failed tries and calls", failed * 3 + trash % "", calls, True),
                 ("two failed calls", failed * 3 + trash % "", calls[:3], False),
                 ("a failed call after the drop", failed * 3 + trash % "", calls[:3] + [(1030, calls[3][1])], False),
                 ("a failed call before the mail was queued", failed * 3 + trash % "",
                  [(950, calls[0][1])] + calls[1:], False),
                 ("the mail tried twice", failed * 2 + trash % "", calls, False),
                 ("its tries logged after the drop", trash % "" + failed * 3, calls, False),
                 ("another mail's tries", failed.replace("D767", "E111") * 3 + trash % "", calls, False),
                 ("no final reply to the last of three tries", failed * 2 + tried + trash % no_reply, calls, True),
                 ("no final reply to the last of two tries", failed + tried + trash % no_reply, calls, False)]
        self.sampler.last_seen["queue:mnt/mmc0/0000_D767.eml"] = 990.0
        self.sampler.growth = [(t, 0) for t in (989.0, 990.0, 995.0, 996.0)]
        for name, log, relay, passes in cases:
            with self.subTest(name):
                self.boot_log(log)
                with open(os.path.join(self.root, "sim/relay_smtp.log"), "w") as f:
                    f.write("".join("%s %s\n" % (time.strftime("%H:%M:%S", time.localtime(t)), what)
                                    for t, what in relay))
                found = self.found("tramo")
                if passes:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn("never reached the server", found[0])
        self.boot_log("Info(tramo:uploader) transfer email /tmp/network/outbox/0000_D767.eml\n"
                       "Err (tramo:uploader/uploader.cpp:481) no rcpt\n")
        self.assertEqual(self.found("tramo"), [])
        self.boot_log("")
        path = os.path.join(store, "0000.json")
        with open(path, "w") as f:
            json.dump({"data": "From: <a@b>\r\nMessage-ID: <D767@tramo>\r\n\r\nbody"}, f)
        os.utime(path, (1020, 1020))
        self.assertEqual(self.found("tramo"), [])


class FirmwareTest(Fixture):
    """An image served whole from its first byte without a length is kept, but where the run
    recorded why not."""

    def play(self, entry=None, log1="", log2="", end1=1100.0, refused=None, first_end="user break, status 0",
             relay=None):
        self.plan = chaos.Plan(7)
        if relay:
            with open(os.path.join(self.root, "sim/relay_zlx4.log"), "w") as f:
                f.write("%s %s\n" % (chaos.time.strftime("%H:%M:%S", chaos.time.localtime(1003.0)), relay))
        self.plan.cards, self.plan.service = 1, "zlx4"
        self.boots([[TERM], [TERM]], [first_end, "user break, status 0"])
        self.log(1, log1)
        self.log(2, log2)
        os.utime(os.path.join(self.root, "sim/recorder.log"), (end1, end1))
        self.board_boots([900.0, 1200.0])
        if refused:
            self.refused(0, refused, "/mnt/mmc0/tmp/network/9.9.9-chaos.img", op="rename")
        log = os.path.join(self.top, "zlx4.log")
        whole = dict({"path": "/fw/" + chaos.FIRMWARE_NAME, "method": "GET", "at": 1000.0, "status": 200,
                      "range": "", "no_length": True, "sent": len(chaos.firmware_image(7))}, **(entry or {}))
        with open(log, "w") as f:
            f.write(json.dumps(whole) + "\n")
        ev = chaos.Evidence(self.plan, self.root, self.summary, self.sampler, server_log=log)
        return [f[1] for f in chaos.check_firmware(ev)]

    def test_an_image_without_a_length_is_kept(self):
        kept = "Info(zlx4:uploader) new firmware /tmp/network/9.9.9-chaos.img\n"
        not_kept = "Err (zlx4:uploader) can't keep /tmp/network/fw.bin as /tmp/network/9.9.9-chaos.img (5)\n"
        cases = [
            ("kept in its boot", dict(log1=kept), []),
            ("kept at the next start", dict(log2=kept), []),
            ("never kept", {}, ["never kept"]),
            ("never kept, a length given", dict(entry={"no_length": False}), []),
            ("a ranged answer", dict(entry={"range": "bytes=100-", "status": 206}), []),
            ("its boot ended right after it", dict(end1=1005.0), []),
            # A restart the recorder chose is no end that may cut the fetch off.
            ("the recorder restarted right after it", dict(end1=1005.0, first_end="reboot, status 0"),
             ["never kept"]),
            # The server sent it whole: the client's word that it came short is the fault itself.
            ("the body called cut short, nothing broken on the way", dict(
                log1="answer 200 without a length brought 100 bytes, no image of 65536: discarded\n"),
             ["never kept"]),
            ("the whole image called wrong", dict(
                log1="answer 200 without a length brought 65536 bytes, no image of 65536: discarded\n"),
             ["never kept"]),
            ("not kept on a card that refused calls", dict(log1=not_kept, refused=1001.0), []),
            ("not kept, the card refused calls long after", dict(log1=not_kept, refused=1050.0), ["never kept"]),
            ("not kept, no refusal recorded", dict(log1=not_kept), ["never kept"]),
            # The relay's own cut breaks the fetch off; a reset by the client is the program's own.
            ("never kept, the relay cut a call meanwhile", dict(relay="CLOSE id=3 up=90 down=4000 (cut)"), []),
            ("never kept, the client reset a call meanwhile",
             dict(relay="CLOSE id=3 up=90 down=4000 (reset by the client: Connection reset by peer)"), ["never kept"]),
        ]
        for name, kw, want in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                found = self.play(**kw)
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)


class DeliveryEverTest(Fixture):
    """Every file the looks saw queued, from any boot, reaches the server after its first sighting
    or went by what the run recorded."""

    FILE = "mnt/mmc0/20261217_035902.event"
    EVENT = {"year": 2026, "month": 12, "day": 17, "hour": 3, "minute": 59, "second": 2}

    def play(self, first_end="user break, status 0", boot1=(), log1="", arrival=None, formats=(), seen=(920, 930),
             copy=None, waiting=False, log2="", copy_at=None, cut_op=None):
        if cut_op:
            with open(os.path.join(self.root, "sim/power_cut.log"), "w") as f:
                f.write("4242 net_zlx4 %s 120 45000\n" % cut_op)
        self.plan = chaos.Plan(1)
        self.plan.cards, self.plan.service = 1, "zlx4"
        self.boots([list(boot1) + [TERM], [("host_file /x/healthy.mark healthy", None), ("run 60", None),
                                          ("host_file /x/end.mark end", None), TERM]],
                   [first_end, "user break, status 0"])
        self.log(1, log1)
        self.log(2, log2)
        os.utime(os.path.join(self.root, "sim/recorder.log"), (950, 950))
        self.sampler.boot_start = {1: 900.0, 2: 1000.0}
        self.sampler.snapshots = {"healthy": 1010.0, "end": 1060.0}
        self.sampler.log_lines = {"healthy": 0, "end": 0}
        self.sampler.queues = {"healthy": [], "end": [self.FILE] if waiting else []}
        self.sampler.first_seen = {"queue:" + self.FILE: seen[0]}
        self.sampler.last_seen = {"queue:" + self.FILE: seen[1]}
        if copy:
            self.sampler.first_seen["queue:" + copy] = seen[1] if copy_at is None else copy_at
            self.sampler.queues["end"] = []
        self.sampler.formats = list(formats)
        log = os.path.join(self.top, "zlx4.log")
        with open(log, "w") as f:
            if arrival is not None:
                f.write(json.dumps({"path": "/UploadEvent", "at": arrival, "status": 200, "body_hex": "aa",
                                    "decoded": {"event_time": self.EVENT}}) + "\n")
            if copy:
                f.write(json.dumps({"path": "/UploadEvent", "at": 1020, "status": 200, "body_hex": "ab",
                                    "decoded": {"event_time": self.EVENT}}) + "\n")
        ev = chaos.Evidence(self.plan, self.root, self.summary, self.sampler, server_log=log)
        return [f[1] for f in chaos.check_delivery(ev)]

    def test_queued_in_a_chaos_boot(self):
        remote = ("host_file /x/zlx4.json {}", ("remote", "MEDIAFORMAT"))
        asked = "SD format_mask = 1, format mode 2 : REMOTE FORMAT\n"
        left = "E__card_work_move_next[0396]: network work: /mnt/mmc0/tmp/work/20261217_035902.event cannot be " \
               "read (Input/output error); left on the old card\n"
        kept = "E__card_work_move_next[0317]: network work: /mnt/mmc0/tmp/work/20261217_035902.event copied, but " \
               "not removed from the old card\n"
        # The work move to a new primary card: its list's line, and a file it found copied already.
        copy = "mnt/mmc1/20261217_035902.event"
        moved = "Info(recorder) network work: moving 3 queued files (5000 bytes) from card 0 to card 1\n"
        already = "Info(recorder) network work: /mnt/mmc1/tmp/work/20261217_035902.event already moved; the old " \
                  "one removed\n"
        cases = [
            ("lost in the boot it was queued in", {}, ["left the card and never reached the server"]),
            ("sent in that boot", dict(arrival=925), []),
            ("an arrival of its time long before it was queued", dict(arrival=800), ["never reached"]),
            ("sent in the healthy phase", dict(arrival=1020), []),
            # A work file is on the card under its name only once flushed, and its folder is
            # flushed right after: a cut takes none that was seen so, but the one whose rename it fell
            # right after (its folder not flushed yet).
            ("a cut ended its boot just after its last sighting", dict(first_end="power cut, status 97",
                                                                        boot1=[("cut 5:1", ("cut", None))],
                                                                        seen=(920, 945)), ["never reached"]),
            ("a cut right after a clip's rename, the clip seen long before it",
             dict(first_end="power cut, status 97", boot1=[("cut rename=.event:1@net_", ("cut", None))],
                  seen=(920, 945), cut_op="rename"), ["never reached"]),
            # Named and its folder not flushed yet: the program's to make whole, the clip must arrive.
            ("a cut right after a clip's rename, the clip seen in the instant before it",
             dict(first_end="power cut, status 97", boot1=[("cut rename=.event:1@net_", ("cut", None))],
                  seen=(920, 949.5), cut_op="rename"), ["never reached"]),
            ("a cut planned after a clip's rename that fell on a write", dict(
                first_end="power cut, status 97", boot1=[("cut rename=.event:1@net_", ("cut", None))],
                seen=(920, 949.5), cut_op="write"), ["never reached"]),
            ("a cut right after another kind's rename", dict(first_end="power cut, status 97",
                                                             boot1=[("cut rename=.drv:1@net_", ("cut", None))],
                                                             seen=(920, 949.5), cut_op="rename"), ["never reached"]),
            ("a cut long after its last sighting", dict(first_end="power cut, status 97",
                                                        boot1=[("cut 5:1", ("cut", None))], seen=(910, 920)),
             ["never reached"]),
            ("a format asked for its card", dict(boot1=[remote], log2=asked,
                                                 formats=[(1002.0, "mkdosfs -F 32 /dev/mmcblk0p1")]), []),
            ("a format of the other card", dict(boot1=[remote], log2=asked.replace("= 1", "= 2"),
                                                formats=[(1002.0, "mkdosfs -F 32 /dev/mmcblk1p1")]),
             ["never reached"]),
            ("moved to the new primary card, the copy sent", dict(copy=copy, log1=moved), []),
            ("moved at the next start", dict(copy=copy, log2=moved), []),
            ("moved, as the recorder says it now", dict(copy=copy, log1="Info(recorder) network work: moving up to "
                                                         "3 queued files from card 0 to card 1\n"), []),
            ("a file of its name on the other card, no move logged", dict(copy=copy), ["never reached"]),
            ("a move the other way", dict(copy=copy, log1=moved.replace("card 0 to card 1", "card 1 to card 0")),
             ["never reached"]),
            ("its copy first seen long after it went", dict(copy=copy, log1=moved, copy_at=990), ["never reached"]),
            ("an earlier copy already there, logged", dict(copy=copy, copy_at=900, log1=moved + already), []),
            ("waiting at the end", dict(waiting=True), ["waited on the card"]),
            ("left on the old card by the move, with its line", dict(waiting=True, log1=left), []),
            # A card given up for its writes refuses the removal of what the move copied off it.
            ("copied by the move, the old card refusing its removal", dict(waiting=True, log1=kept), []),
            ("copied by the move, another file kept", dict(waiting=True, log1=kept.replace("035902", "035903")),
             ["waited on the card"]),
            ("on a card pulled for good", dict(waiting=True, boot1=[("card_switch 0 pull", ("pull", 0))]), []),
            ("on a card pulled and put back", dict(waiting=True, boot1=[("card_switch 0 pull", ("pull", 0)),
                                                                         ("card_switch 0 insert", ("insert", 0))]),
             ["waited on the card"]),
        ]
        for name, kw, want in cases:
            with self.subTest(name):
                found = self.play(**kw)
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)


    def test_a_drive_batch_left_at_a_start(self):
        # The fleet services remove every batch an earlier run left unsent at their boot-on and send
        # the card's drive files instead: one whose boot kept no drive file on a card before its
        # cut (no card then) goes owed by nothing; one whose card lost its writes held nothing.
        self.FILE = "mnt/mmc0/20261217_035902.drv"
        cut = "Info(net_zlx4) Live drv data create /tmp/network/work/20261217_035902.drv\n"
        card_file = "D__create_driving_file[0316]: Create File[SD]: /mnt/mmc0/driving/0000000001_20261217_035900.drv\n"
        boot_on = "Info(net_zlx4) ================= Boot On 1min =======================\n"
        header_only = ("Info(recorder) invalid0 size /mnt/mmc0/driving/0000000001_20261217_035900.drv, 179 byte, "
                       "min byte 179 byte\n")
        lose = ("card_fault 0 lose", ("fault", 0))
        cases = [
            ("cut with no card drive file, removed at the next start", dict(log1=cut, log2=boot_on), None, None, []),
            ("a card drive file before its cut", dict(log1=card_file + cut, log2=boot_on), None, None,
             ["never reached"]),
            ("a card drive file only after its cut", dict(log1=cut + card_file, log2=boot_on), None, None, []),
            ("a card drive file before its cut, left incomplete on a refusing card",
             dict(log1=card_file + cut + "D__close_driving_file[0434]: driving file incomplete, not announced : "
                  "/mnt/mmc0/driving/0000000001_20261217_035900.drv\n", log2=boot_on), None, None, []),
            ("a card drive file begun after the batch's first second, before its cut",
             dict(log1=card_file.replace("035900", "035905") + cut, log2=boot_on), None, None, []),
            ("a card drive file before its cut whose header the card refused", dict(
                log1=card_file + "D__create_driving_file[0332]: write drv header error! ret(0)\n" + cut,
                log2=boot_on), None, None, []),
            ("an older card drive file closed, then one whose header the card refused", dict(
                log1=card_file.replace("035900", "035800") + card_file.replace("035900", "035901") +
                "D__create_driving_file[0332]: write drv header error! ret(0)\n" + cut, log2=boot_on), None, None, []),
            ("another card drive file left incomplete", dict(
                log1=card_file + cut + "D__close_driving_file[0434]: driving file incomplete, not announced : "
                "/mnt/mmc0/driving/0000000001_20261217_035800.drv\n", log2=boot_on), None, None, ["never reached"]),
            ("no start after it", dict(log1=cut), None, None, ["never reached"]),
            # A drive file is synced at its header and its close: a power cut takes what it held
            # between, as the next start finds.
            ("a card drive file before its cut, its records taken by a power cut", dict(
                log1=card_file + cut, log2=header_only + boot_on, first_end="power cut, status 97"), None, None, []),
            ("... its boot not cut", dict(log1=card_file + cut, log2=header_only + boot_on), None, None,
             ["never reached"]),
            ("... another drive file found with its header only", dict(
                log1=card_file + cut, log2=header_only.replace("035900", "035800") + boot_on,
                first_end="power cut, status 97"), None, None, ["never reached"]),
            ("... torn, no record readable in it", dict(
                log1=card_file + cut, log2="Info(zlx:uploader) invalid size 0000000001_20261217_035900.drv, 4211 "
                "byte, min byte 179 byte\n" + boot_on, first_end="power cut, status 97"), None, None, []),
            ("... shorter than its header", dict(
                log1=card_file + cut, log2=header_only.replace("179 byte, min", "0 byte, min") + boot_on,
                first_end="power cut, status 97"), None, None, ["never reached"]),
            # Closed (and so synced) before the cut: what it held was on the card.
            ("... closed before the cut, another one made after it", dict(
                log1=card_file + cut + card_file.replace("035900", "040000"), log2=header_only + boot_on,
                first_end="power cut, status 97"), None, None, ["never reached"]),
            ("no cut of it logged", dict(log1=cut.replace("035902", "035903"), log2=boot_on), None, None,
             ["never reached"]),
            ("empty on a card that lost its writes", dict(boot1=[lose]), [0, 0], [(910.0, True)], []),
            ("empty, on a card with no fault", dict(boot1=[lose]), [0, 0], [(910.0, False)], ["never reached"]),
            ("a card in trouble, its folder with bytes", dict(boot1=[lose]), [1, 8], [(910.0, True)],
             ["never reached"]),
        ]
        for name, kw, peak, trouble, want in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.FILE = "mnt/mmc0/20261217_035902.drv"
                self.sampler.queue_peak = {"1": {"0": peak}} if peak else {}
                self.sampler.trouble = {0: list(trouble or []), 1: []}
                found = self.play(**kw)
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)

    def test_a_drive_batch_whose_card_drive_file_a_format_took(self):
        # The batch (moved to card 1) is removed at the next start, and the card drive file on card
        # 0 that held its records goes with a format the rules asked for at that start.
        remote = ("host_file /x/zlx4.json {}", ("remote", "MEDIAFORMAT"))
        asked = "SD format_mask = 1, format mode 2 : REMOTE FORMAT\n"
        cut = "Info(zlx4:stop) Live drv data create /tmp/network/work/20261217_035902.drv\n"
        card_file = "D__create_driving_file[0316]: Create File[SD]: /mnt/mmc0/driving/0000000001_20261217_035900.drv\n"
        boot_on = "Info(net_zlx4) ================= Boot On 1min =======================\n"
        for name, formats, want in (
                ("its card formatted as asked", [(1002.0, "mkdosfs -F 32 /dev/mmcblk0p1")], []),
                ("the other card formatted, unasked", [(1002.0, "mkdosfs -F 32 /dev/mmcblk1p1")], ["never reached"]),
                ("no format", [], ["never reached"])):
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.FILE = "mnt/mmc1/20261217_035902.drv"
                found = [f for f in self.play(boot1=[remote], log1=card_file + cut, log2=asked + boot_on,
                                               formats=formats) if self.FILE in f]
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)


class RefusingPortTest(unittest.TestCase):
    def test_no_other_server_takes_the_mail_services_closed_inbox(self):
        # The runs' inbox is a port where nothing answers; a port only found free was taken by
        # another test's server on a busy host, and the mail service then waited on its silence.
        port = RefusingPort()
        other = socket.socket()
        try:
            with self.assertRaises(OSError):
                other.bind(("127.0.0.1", port.port))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port.port), 5).close()
        finally:
            other.close()
            port.close()


class NoticesTest(Fixture):
    """With the fleet server's notices on, each notice queued in the healthy phase reaches it, or
    is dropped by the refusal rule with its line; none arrives twice."""

    T0 = calendar.timegm((2026, 12, 17, 3, 0, 0))
    OFFSET = 540  # local time is UTC + 9 h

    def setUp(self):
        super().setUp()
        self.plan.service, self.plan.notices = "velmor", "refused twice (404)"
        self.boots([[("host_file /x/healthy.mark healthy", None), ("run 60", None), ("host_file /x/end.mark end", None),
                     TERM]], ["user break, status 0"])
        self.sampler.snapshots = {"healthy": self.T0 + 0.5, "end": self.T0 + 60}
        self.server_log = os.path.join(self.top, "fleet.log")

    def local(self, at):
        t = time.gmtime(self.T0 + at + self.OFFSET * 60)
        return {"year": t.tm_year, "month": t.tm_mon, "day": t.tm_mday, "hour": t.tm_hour, "minute": t.tm_min,
                "second": t.tm_sec, "dst": 0, "gmt_offset": self.OFFSET}

    def play(self, queued, calls, log=""):
        """QUEUED: (seconds into the phase, type) of the notices net_zlx queued; CALLS: (seconds,
        type, status) of the notice calls the server logged; LOG: more of the recorder's output."""
        for at, kind in queued:
            d = self.local(at)
            log = "Info(net_zlx) CVelmorThread::Event Occus %04d/%02d/%02d %02d:%02d:%02d 0x%x, 0, 1,2,3\n" % (
                d["year"], d["month"], d["day"], d["hour"], d["minute"], d["second"], kind) + log
        with open(os.path.join(self.root, "sim/recorder.log"), "w") as f:
            f.write("Start DR Application\n" + log)
        with open(self.server_log, "w") as f:
            f.write(json.dumps({"path": "/api/initialize", "status": 200, "call": "initialize.1",
                                "decoded": {"common": {"local_time": self.local(0)}}}) + "\n")
            for i, (at, kind, status) in enumerate(calls, 1):
                f.write(json.dumps({"path": "/api/notifyEvent", "status": status, "call": "notifyEvent.%d" % i,
                                    "decoded": {"common": {"local_time": self.local(at)}, "event_time": self.local(at),
                                                "event_type": kind}}) + "\n")
        ev = chaos.Evidence(self.plan, self.root, self.summary, self.sampler, server_log=self.server_log)
        return [f[1] for f in chaos.check_notices(ev)]

    def test_each_notice_arrives_once_or_is_dropped_by_the_rule(self):
        t = self.T0 + 5
        dropped = "Info(net_zlx) notice (type 2, time %d) refused 3 times by the server (400): dropped\n" % t
        alive_dropped = "Info(net_zlx) alive notice (type 2, time %d) refused 3 times by the server (400): dropped\n" % t
        cases = [
            ("arrived", [(5, 2)], [(5, 2, 200)], "", []),
            ("taken with a 406", [(5, 2)], [(5, 2, 406)], "", []),
            ("refused three times and dropped", [(5, 2)], [(5, 2, 400)] * 3, dropped, []),
            ("dropped as refused three times, the server refused it twice", [(5, 2)], [(5, 2, 400)] * 2, dropped,
             ["never reached the server and no drop of it logged"]),
            ("dropped as refused with another status", [(5, 2)], [(5, 2, 503)] * 3, dropped,
             ["never reached the server and no drop of it logged"]),
            ("never arrived (an alive's drop is another notice's)", [(5, 2)], [(5, 2, 503)], alive_dropped,
             ["notice (type 2) of %s, queued in the healthy phase: never reached the server and no drop of it "
              "logged" % time.strftime("%H:%M:%S", time.gmtime(t + self.OFFSET * 60))]),
            ("never arrived, stamped a second before the phase's start was seen", [(-1, 2)], [], "",
             ["never reached"]),
            ("another type of the same second", [(5, 2)], [(5, 4, 200)], "", ["never reached the server"]),
            ("arrived twice", [(5, 2)], [(5, 2, 200), (5, 2, 200)], "",
             ["arrived 2 times (notifyEvent.1, notifyEvent.2)"]),
            ("a notice of a boot before the phase taken twice (a slow answer, sent again)", [(5, 2)],
             [(-100, 2, 200), (-100, 2, 200), (5, 2, 200)], "", []),
            ("no notice queued in the healthy boot at all", [], [], "", ["no event notice queued"]),
            ("two of one second, one arrived", [(5, 2), (5, 2)], [(5, 2, 200)], "",
             ["queued 2 times, 1 reached the server, 0 dropped"]),
            ("queued too near the phase's end to be due", [(50, 2)], [], "", []),
            ("an e-call repeated by its alive", [(5, 0x80)], [(5, 0x80, 200)] * 3, "", []),
            ("types the edition does not send", [(5, 0x1100), (6, 0x1102)], [(6, 2, 200)], "", []),
        ]
        for name, queued, calls, log, want in cases:
            with self.subTest(name):
                found = self.play(queued, calls, log)
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)

    def test_nothing_asked_with_the_notices_off(self):
        self.plan.notices = None
        self.assertEqual(self.play([(5, 2)], []), [])


if __name__ == "__main__":
    unittest.main()

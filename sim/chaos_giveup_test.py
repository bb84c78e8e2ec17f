#!/usr/bin/env python3
"""The give-up family of the random runs (sim/chaos_giveup.py): its plans as board-sim plays them,
and its check on evidence made here."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board_sim  # noqa: E402
import chaos  # noqa: E402
import chaos_giveup  # noqa: E402
from chaos_checks_test import mdt_bytes  # noqa: E402

SEEDS = range(1500)


def family_plans():
    """(seed, plan, the family's draws as its line tells them) of the seeds in SEEDS that play the
    family."""
    out = []
    for seed in SEEDS:
        plan = chaos.generate(seed)
        line = next((t for t, _, _ in plan.lines if t.startswith(chaos_giveup.FAMILY_LINE)), None)
        if line:
            slot = int(re.search(r"the card in slot (\d)", line).group(1))
            stall = re.search(r"stalls (\d+) ms", line)
            end = "term" if "a TERM" in line else "power" if "a power failure" in line else "kill" if "a KILL" in line \
                else "cut" if "a power cut" in line else "done"
            out.append((seed, plan, dict(slot=slot, stall=int(stall.group(1)) if stall else 0, end=end,
                                         reads="a read" in line)))
    return out


class PlanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plans = family_plans()
        cls.top = tempfile.mkdtemp(prefix="chaos-giveup-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def scenario(self, plan):
        path = os.path.join(self.top, "s.scn")
        with open(path, "w") as f:
            f.write(plan.text().replace("@TOP@", self.top))
        return board_sim.Scenario(path, values={"RELAY_" + n.upper(): "1" for n in ("fleet", "zlx4", "smtp")})

    def test_the_card_holding_the_work_fails_through_four_boots_then_the_healthy_ones(self):
        # As board-sim takes the lines: the card that fails is the primary one (slot 1's only with
        # its master.ini), its faults fall in the boots they are meant for, each cleared before
        # the next start but the give-up's, which the healthy boots clear; slot 0's counts are
        # taken by the format boots between; work waits for the link meanwhile.
        self.assertTrue(self.plans)
        for seed, plan, fam in self.plans:
            with self.subTest(seed=seed):
                scn = self.scenario(plan)
                s = fam["slot"]
                self.assertEqual(plan.cards, 2)
                self.assertIn(plan.service, chaos_giveup.GIVEUP_MODELS[plan.model])
                self.assertEqual([p for p, _ in scn.board_files], ["/mnt/mmc1/config/master.ini"] if s == 1 else [])
                self.assertEqual(bool(scn.gps_lines), plan.model in chaos_giveup.GPS_FILTER_MODELS)
                failing = [i for i, b in enumerate(scn.boots)
                           if ("card_fault", "%d fail EIO" % s) in [(v, r) for v, r, _ in b["steps"]]]
                self.assertEqual(len(failing), chaos_giveup.FAILING_BOOTS)
                self.assertEqual(failing, [i * (2 if s == 0 else 1) for i in range(len(failing))])
                faults = [(i, r) for i, b in enumerate(scn.boots) for v, r, _ in b["steps"] if v == "card_fault"]
                self.assertTrue(all(r.split()[0] == str(s) for _, r in faults))
                for i in failing[:-1]:
                    steps = [(v, r) for v, r, _ in scn.boots[i]["steps"]]
                    self.assertEqual(steps[-3:], [("wait_log", "60 write failure counted. restart"),
                                                  ("wait_exit", "120"), ("card_fault", "%d clear" % s)])
                    if s == 0:
                        self.assertEqual([v for v, _, _ in scn.boots[i + 1]["steps"]], ["wait_log", "wait_exit"])
                        self.assertIn("AUTO FORMAT", scn.boots[i + 1]["steps"][0][1])
                last = [(v, r) for v, r, _ in scn.boots[failing[-1]]["steps"]]
                texts = [v + " " + r for v, r in last]
                at = texts.index("wait_log 60 SD%d %s" % (s + 1, chaos_giveup.LEFT_UNUSED))
                self.assertIn("wait_log 60 network work: moving up to", texts[at:])
                stall = ("card_fault", "%d %s %d" % (s, "stall-reads" if fam["reads"] else "stall", fam["stall"]))
                self.assertEqual(stall in last[at:], bool(fam["stall"]))
                # A power cut at the move's rename: armed in the give-up boot, on the recorder only.
                cut = scn.boots[failing[-1]]["cut"] or ""
                self.assertEqual(bool(re.fullmatch(r"rename=\.event:\d+@recorder", cut)), fam["end"] == "cut", cut)
                end = next(i for i, (v, _) in enumerate(last) if v in ("signal", "power_fail"))
                self.assertEqual(last[end - 1][0], "host_file")  # the end step's mark, then the step
                self.assertEqual(last[end + 1], ("wait_exit", "120"))
                # A read stall goes on into the next boot, whose start meets it, and is cleared there.
                self.assertEqual(faults[-1], (failing[-1] + fam["reads"], "%d clear" % s))
                self.assertIn(scn.boots[0]["steps"][0][:2], [("link", "down"), ("link", "hang")])
                # A boot to settle, the healthy one; before them, where the old card reads slowly, one
                # more whose start meets it (its read stall not cleared before it).
                self.assertEqual(len(scn.boots), failing[-1] + 3 + fam["reads"])
                if fam["reads"]:  # that boot's only fault step: the clear, once it ended
                    more = [v for v, _, _ in scn.boots[failing[-1] + 1]["steps"]]
                    self.assertEqual(more.count("card_fault"), 1)
                    self.assertLess(more.index("wait_exit"), more.index("card_fault"))

    def test_every_kind_of_seed_is_drawn(self):
        drawn = {(plan.model, plan.service, fam["slot"], fam["end"]) for _, plan, fam in self.plans}
        for name, services in chaos_giveup.GIVEUP_MODELS.items():
            for service in services:
                for slot in (0, 1):
                    self.assertTrue(any(d[:3] == (name, service, slot) for d in drawn), (name, service, slot))
        self.assertEqual({d[3] for d in drawn}, {"done", "term", "power", "kill", "cut"})
        if chaos_giveup.READ_STALL_SHARE:
            self.assertTrue(any(fam["reads"] for _, _, fam in self.plans))


class CheckTest(unittest.TestCase):
    """Boot 1 fails the card (a restart), boot 2 gives it up at 100 s and ends by its end step (at
    130 s); the healthy boot 3 follows."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="chaos-giveup-check-")
        self.root = os.path.join(self.top, "root")
        os.makedirs(os.path.join(self.root, "sim"))
        self.sampler = chaos.Sampler(self.root)
        self.sampler.clock = 0.0  # board-sim's monotonic stamps read as host times

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def judge(self, ended=134.0, grew=103.0, log="", family=True, end_step=130.0, stop=None, given_up=True,
              moved=True):
        plan = chaos.Plan(1)
        plan.model, plan.m, plan.cards = "RZ6", chaos.ALL_MODELS["RZ6"], 2
        if family:
            plan.add(chaos_giveup.FAMILY_LINE + " the card in slot 1 ...")
        plan.add("card_fault 1 fail EIO", ("fault", 1))
        plan.boot = 2
        for text, tag in (("boot", None), ("card_fault 1 fail EIO", ("fault", 1)),
                          ("wait_log 60 SD2 " + chaos_giveup.LEFT_UNUSED, None),
                          ("host_file @TOP@/giveup.mark given-up", None), ("signal TERM", ("end", None))):
            plan.add(text, tag)
        plan.boot = 3
        plan.add("boot")
        with open(os.path.join(self.root, "sim/boots.txt"), "w") as f:
            f.write("1 100 0.0 50.0 0 reboot\n2 101 60.0 %f 0 user break\n3 102 %f 300.0 0 user break\n" % (
                ended, ended + 1))
        # The recorder's lines of the give-up and of the move off the card given up.
        log = ("E__x[0110]: SD2 %s\n" % chaos_giveup.LEFT_UNUSED if given_up else "") + \
            ("I__x[0301]: network work: moving up to 4 queued files from card 1 to card 0\n" if moved else "") + log
        for boot, text in ((1, ""), (2, log), (3, "")):
            with open(os.path.join(self.root, "sim/recorder%s.log" % ("" if boot == 1 else ".%d" % boot)), "w") as f:
                f.write("Start DR Application\n" + text)
        for name, t in ((chaos_giveup.MARK_LEFT, 100.0), (chaos_giveup.MARK_END, end_step)):
            path = os.path.join(self.top, name)
            with open(path, "w") as f:
                f.write("x\n")
            os.utime(path, (t, t))
        # Frames a second on the card left up to the give-up, then from GREW on.
        frames = [(0, t) for t in range(90, 100)] + [(0, t) for t in range(int(grew), int(stop or ended))] if grew else []
        path = os.path.join(self.root, "mnt/mmc0/media/normal/0000000001_n.mdt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(mdt_bytes(frames=frames or [(0, 90)]))
        os.utime(path, (ended, ended))
        ev = chaos.Evidence(plan, self.root, "boots: 3 (1: reboot, status 0; 2: user break, status 0; 3: user "
                                             "break, status 0)\n", self.sampler)
        return [what for _, what in chaos_giveup.check_giveup(ev)]

    def test_recording_on_the_card_left_and_the_end_in_time(self):
        stall = "sim camera /dev/video0: host stall, no frames from 101.000000 to 111.000000\n"
        cases = [
            ("recording goes on, the end in time", {}, []),
            ("the recorder ends long after its end step", dict(ended=160.0), ["ended 30.0 s after its end step"]),
            ("nothing recorded from the give-up to the end step", dict(grew=None),
             ["channel 0: no frames on the cards from"]),
            ("recording back late", dict(grew=118.0), ["for 18 s after the give-up"]),
            ("recording stopping again before the end step", dict(stop=110.0),
             ["for 21 s after the give-up"]),
            ("late by a host stall only", dict(grew=118.0, log=stall), []),
            ("a boot ended too soon after the give-up to judge", dict(grew=None, end_step=103.0, ended=106.0), []),
            ("a seed outside the family", dict(grew=None, ended=160.0, family=False), []),
            # The marks and the end step are written whatever ran: a recorder that restarted at F
            # instead of giving the card up leaves the waits failed after its end, nothing more.
            ("no give-up in its output", dict(given_up=False, moved=False), ["no give-up"]),
            ("given up, the work not moved off it", dict(moved=False), ["the work was not moved off card 1"]),
            ("the recorder ended before its end step", dict(ended=112.0), ["before its end step"]),
        ]
        for name, kw, want in cases:
            with self.subTest(name):
                found = self.judge(**kw)
                self.assertEqual(len(found), len(want), found)
                for got, w in zip(found, want):
                    self.assertIn(w, got)


if __name__ == "__main__":
    unittest.main()

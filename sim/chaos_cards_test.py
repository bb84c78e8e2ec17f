#!/usr/bin/env python3
"""The card states of the random whole-system runs (sim/chaos_cards.py): the lines they add to a
seed's scenario, and their checks on evidence made here (each finds the fault it exists for and
lets the same evidence pass without it)."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chaos  # noqa: E402
import chaos_cards  # noqa: E402
from chaos_checks_test import TERM, Fixture, mdt_bytes, put  # noqa: E402


def drawn(seed):
    """The scenario of SEED and what it drew of the card states."""
    seen = {}
    real = chaos_cards.draw

    def spy(p, boots):
        seen["cp"] = real(p, boots)
        return seen["cp"]
    chaos_cards.draw = spy
    try:
        plan = chaos.generate(seed)
    finally:
        chaos_cards.draw = real
    return plan, seen.get("cp") or chaos_cards.CardsPlan()


def boots_of(plan):
    return max(b for _, b, _ in plan.lines)


class GeneratorTest(unittest.TestCase):
    SEEDS = range(300)

    def test_each_state_in_its_share_and_its_lines(self):
        counts = {"unused": 0, "foreign": 0, "stay": 0, "format cut": 0}
        for seed in self.SEEDS:
            plan, cp = drawn(seed)
            lines = plan.lines
            texts = [t for t, _, _ in lines]
            with self.subTest(seed=seed):
                window = chaos_cards.unused_window(plan)
                if window:
                    counts["unused"] += 1
                    boot = window[0]
                    self.assertEqual(plan.cards, 2)
                    self.assertNotIn(0, chaos_cards.cards_at(plan, boot))  # slot 0's card not one to use
                    self.assertIn(1, chaos_cards.cards_at(plan, boot))
                    # Pressed after the pull, within the window; slot 0's card usable again from
                    # the next boot on.
                    self.assertEqual(texts[window[1] + 1:window[1] + 3],
                                     ["host_file @TOP@/unused.mark unused", "key record hold 2500"])
                    # Judged from the pull (its mark right before it), over more than the
                    # recording bound: a recording the pull stopped fails it.
                    self.assertEqual(texts[window[1] - 2], "host_file @TOP@/upull.mark upull")
                    self.assertGreater(sum(float(t.split()[1]) for t in texts[window[1]:window[2] - 1]
                                           if t.startswith("run ")), chaos.RECORDING_BOUND)
                    for later in range(boot + 1, boots_of(plan) + 1):
                        self.assertIn(0, chaos_cards.cards_at(plan, later), later)
                if chaos_cards.FOREIGN_CID in plan.text():
                    counts["foreign"] += 1
                    self.assertTrue(any(t.startswith("card 0 present") and
                                        t.endswith(" cid=" + chaos_cards.FOREIGN_CID) for t in texts))
                    self.assertIn("board_file /mnt/mmc0/device_info/drid.ini " + chaos_cards.OTHER_DRID, texts)
                stay = [b for t, b, _ in lines if t == "card_switch 1 insert cid=" + chaos_cards.STAY_CID]
                if stay:
                    counts["stay"] += 1
                    self.assertEqual(plan.cards, 1)
                    # It stays: no other card goes into slot 1, none is pulled from it.
                    self.assertEqual([t for t, b, _ in lines if t.startswith("card_switch 1 ") and b >= stay[0]],
                                     ["card_switch 1 insert cid=" + chaos_cards.STAY_CID])
                    for later in range(stay[0] + 1, boots_of(plan) + 1):
                        self.assertIn(1, chaos_cards.cards_at(plan, later), later)
                settle = [i for i, t in enumerate(texts) if t == "run 20"]
                if cp.format_cut and settle:
                    counts["format cut"] += 1
                    # The cut in the first settle boot, a second settle boot after it.
                    self.assertEqual(len(settle), 2)
                    self.assertEqual(texts[settle[0] - 3:settle[0] - 1], ["boot", "cut " + cp.format_cut])
                    self.assertEqual(texts[settle[1] - 2:settle[1]], ["boot", "wait_log 90 [APPLICATION START]"])
        for state, n in counts.items():
            share = n / float(len(self.SEEDS))
            self.assertTrue(0.05 <= share <= 0.2, "%s: %.2f of the seeds" % (state, share))

    def test_a_seed_with_no_card_state_keeps_its_scenario(self):
        real = chaos_cards.draw
        kept = 0
        for seed in self.SEEDS:
            plan, cp = drawn(seed)
            if cp.unused or cp.foreign or cp.stay or cp.format_cut:
                continue
            chaos_cards.draw = lambda p, boots: chaos_cards.CardsPlan()
            try:
                self.assertEqual(chaos.generate(seed).text(), plan.text(), seed)
            finally:
                chaos_cards.draw = real
            kept += 1
        self.assertGreater(kept, 50)


class CardsAtTest(unittest.TestCase):
    def test_cards_in_the_slots_at_each_start(self):
        # (lines per boot, the usable slots at each boot's start); a later boot's first line comes
        # between the two boots, before its boot line.
        cases = [
            ([["card 0 present", "card 1 absent", "run 5"]], [[0]]),
            ([["card 0 present wp", "card 1 present"]], [[1]]),
            ([["card 0 present capacity_kb=1000000", "card 1 present"], ["card_switch 0 insert"]], [[1], [1]]),
            ([["card 0 present capacity_kb=1000000", "card 1 present"],
              ["card_switch 0 insert capacity_kb=31162880"]], [[1], [0, 1]]),
            ([["card 0 present wp", "card 1 present"], ["card_switch 0 insert"]], [[1], [0, 1]]),
            # Put in while boot 1 runs: counted from boot 2's start.
            ([["card 0 present", "card 1 absent", "card_switch 1 insert cid=" + chaos_cards.STAY_CID], []],
             [[0], [0, 1]]),
            ([["card 0 present", "card 1 present", "card_switch 0 pull"], ["run 1"]], [[0, 1], [1]]),
            # A small card in slot 1 is one it takes.
            ([["card 0 present", "card 1 absent"], ["card_switch 1 insert capacity_kb=1000000"]], [[0], [0, 1]]),
        ]
        for per_boot, want in cases:
            with self.subTest(lines=per_boot):
                plan = chaos.Plan(1)
                for boot, lines in enumerate(per_boot, 1):
                    plan.boot = boot
                    for text in lines[:1] if boot > 1 else []:
                        plan.add(text)
                    if boot > 1:
                        plan.add("boot")
                    for text in lines[1:] if boot > 1 else lines:
                        plan.add(text)
                self.assertEqual([chaos_cards.cards_at(plan, b) for b in range(1, len(per_boot) + 1)], want)


def generated_window():
    """The unused card's window as the generator writes it (the first seed that plays one, with
    no put-back): its lines from the pull's mark to the end mark, and the seconds from the pull to
    the key's mark and to the end mark that its steps take."""
    for seed in range(300):
        plan = chaos.generate(seed)
        window = chaos_cards.unused_window(plan)
        texts = [t for t, _, _ in plan.lines]
        if window and not any(t.startswith("card_switch 0 insert") for t in texts[window[1]:window[2]]):
            lines = [(t, tag) for t, _, tag in plan.lines[window[1] - 2:window[2]]]
            break

    def seconds(ts):
        return sum(float(t.split()[1]) if t.startswith("run ") else int(t.split()[-1]) / 1000.0
                   for t in ts if t.startswith(("run ", "key record hold")))
    texts = [t for t, _ in lines]
    key = texts.index("host_file @TOP@/unused.mark unused")
    return lines, seconds(texts[:key]), seconds(texts)


WINDOW, TO_KEY, TO_END = generated_window()


class UnusedPullTest(Fixture):
    """Slot 0's locked card pulled at 100 (host clock) while the recorder records on slot 1, the
    window's steps timed as the generator writes them (the panic key some seconds after the pull,
    the window's end longer than the recording bound after it)."""

    def window(self, end="user break, status 0", during="D__SetPanicEvent[0340]: Action : Panic Event On\n"):
        self.plan = chaos.Plan(1)
        self.plan.cards, self.plan.mode, self.plan.m = 2, 3, {"channels": 1}
        self.boots([[("card 0 present wp", ("unused", 0)), ("card 1 present", None),
                     ("wait_log 90 Record Status Change : [ON]", None), ("run 3", None)] + WINDOW + [TERM]], [end])
        self.log(1, "D__unused_card_removed[0150]: SD1 left its slot (a card not in use): unmounted\n")
        start = os.path.getsize(os.path.join(self.root, "sim/recorder.log"))
        self.log(1, during)
        stop = os.path.getsize(os.path.join(self.root, "sim/recorder.log"))
        key, end = 100.0 + TO_KEY, 100.0 + TO_END
        self.sampler.snapshots = {"upull": 100.0, "unused": key, "uend": end}
        self.sampler.mark_out = {"upull": [1, start], "unused": [1, start], "uend": [1, stop]}
        self.sampler.growth = [(99.0 + i, 1000 * i) for i in range(int(end) - 97)]
        put(self.root, "mnt/mmc1/media/normal/20260101/10/0000000010_x.mdt",
            mdt_bytes(frames=[(0, 99 + i) for i in range(int(end) - 97)]))
        put(self.root, "mnt/mmc1/media/event/20260101/10/0000000001_x.mdt",
            mdt_bytes(frames=[(0, int(key) - 4 + i) for i in range(10)]))

    def found(self, extra=""):
        return [what for _, what in chaos_cards.check_unused_pull(self.evidence(extra))]

    def test_recording_goes_on_and_the_event_lands_on_slot_1(self):
        self.window()
        self.assertEqual(self.found(), [])
        # Taken for a card in use leaving.
        self.window(during="D__card_removed[0160]: Detect SD Card Changing. Error Process Start!!\n"
                           "D__SetPanicEvent[0340]: Action : Panic Event On\n")
        self.assertIn("taken for a card in use leaving", self.found()[0])
        # Recording off from the pull: the cards stand still, the frames stop (the window is longer
        # than the bound from the pull, put-back or not).
        self.window()
        self.sampler.growth = [(99.0 + i, 1000 * min(i, 1)) for i in range(int(TO_END) + 3)]
        put(self.root, "mnt/mmc1/media/normal/20260101/10/0000000010_x.mdt", mdt_bytes(frames=[(0, 99)]))
        put(self.root, "mnt/mmc1/media/event/20260101/10/0000000001_x.mdt", mdt_bytes(frames=[(0, 99)]))
        self.assertIn("no new frames on the cards", " ".join(self.found()))
        # Frames of the key's event from before the key only (before the pull): none of its.
        self.window()
        put(self.root, "mnt/mmc1/media/event/20260101/10/0000000001_x.mdt",
            mdt_bytes(frames=[(0, 92 + i) for i in range(8)]))
        self.assertIn("slot 1's event recordings", " ".join(self.found()))
        # The key not taken, or its event written nowhere on slot 1.
        self.window(during="")
        self.assertIn("not taken as an event", self.found()[0])
        self.window()
        os.remove(os.path.join(self.root, "mnt/mmc1/media/event/20260101/10/0000000001_x.mdt"))
        # (The event folder's own judgement of the key, seconds before and after it, fails it too.)
        self.assertEqual(len([x for x in self.found() if "slot 1's event recordings" in x]), 1, self.found())

    def test_a_boot_that_ends_in_the_window(self):
        skipped = "note: step 9 (key) skipped: the recorder has ended\n"
        self.window(end="reboot, status 0")
        found = self.found(skipped)
        self.assertEqual(len(found), 1)
        self.assertIn("ended (reboot) in the window after the pull", found[0])
        # A power cut the boot was armed with, or a firmware offer taken before the window (the
        # boot ends for its install).
        self.window(end="power cut, status 97")
        self.assertEqual(self.found(skipped), [])
        self.window(end="reboot, status 0")
        self.plan.lines.insert(2, ("host_file @ZLX4_SCENARIO@ {}", 1, ("remote", "DOWNLOADFW")))
        self.assertEqual(self.found(skipped), [])


class SlotOneTest(Fixture):
    """A card put into the empty slot 1 of a one-card plan, to stay: the checks judge it too."""

    def stay_plan(self, mode=2):
        self.plan = chaos.Plan(1)
        self.plan.cards, self.plan.mode, self.plan.m = 1, mode, {"channels": 1}
        self.boots([[("card 0 present", None), ("card 1 absent", None),
                     ("card_switch 1 insert cid=" + chaos_cards.STAY_CID, ("insert", 1)), TERM],
                    [("host_file /x/healthy.mark healthy", None), ("host_file /x/event.mark event", None),
                     ("key record hold 2500", None), ("run 40", None), ("host_file /x/end.mark end", None), TERM]],
                   ["user break, status 0", "user break, status 0"])

    def test_a_flag_on_the_card_in_slot_1(self):
        self.stay_plan()
        self.assertEqual(chaos.check_clean(self.evidence()), [])
        with open(os.path.join(self.root, "mnt/user0/corrupted_sd1"), "w") as f:
            f.write("C\ncid:%s\nw\n" % chaos_cards.STAY_CID)
        self.assertIn("card 1: a corrupted-card flag", chaos.check_clean(self.evidence())[0][1])

    def test_the_healthy_event_recorded_on_slot_1(self):
        # Two cards from the second start: the events-only mode's event goes to slot 1.
        self.stay_plan()
        self.sampler.snapshots = {"healthy": 100.0, "event": 105.0, "end": 145.0}
        self.sampler.mark_out = {"healthy": [2, 0], "event": [2, 0], "end": [2, 10 ** 6]}
        self.sampler.growth = [(100.0 + i, 0 if i < 9 else 5000) for i in range(46)]
        self.log(2, "D__SetPanicEvent[0340]: Action : Panic Event On\n")
        put(self.root, "mnt/mmc1/media/event/20260101/10/0000000001_x.mdt",
            mdt_bytes(frames=[(0, 103 + i) for i in range(6)]))
        self.assertEqual(chaos.check_recording(self.evidence()), [])

    def test_the_healthy_boot_starts_on_both_cards(self):
        self.stay_plan()
        self.sampler.snapshots = {"healthy": 100.0, "end": 145.0}
        cases = [("D__SD_select_path[0114]: SD Count:2, P1 SD slot:0\n", False),
                 ("D__SD_select_path[0114]: SD Count:1, P1 SD slot:0\n", True),
                 ("D__SD_filesystem_check[0290]: MMC[1]-DISK SIZE :    [FAIL]\n"
                  "D__SD_select_path[0114]: SD Count:1, P1 SD slot:0\n", False),
                 ("D__SD_select_path[0114]: SD Count:1, P1 SD slot:0\n"
                  "CorruptedSD[0]F : card cid:x given up on (writes failed). left unused\n", False),
                 # The start not finding the card that is in slot 1 is the fault, not its excuse.
                 ("D__SD_check[0304]: MMC[1]-SD_EXIST :           [NO]\n"
                  "D__SD_select_path[0114]: SD Count:1, P1 SD slot:0\n", True)]
        for text, fails in cases:
            with self.subTest(text=text):
                with open(os.path.join(self.root, "sim/recorder.2.log"), "w") as f:
                    f.write("Start DR Application\n" + text)
                found = chaos_cards.check_second_card(self.evidence())
                self.assertEqual(bool(found), fails, found)
                if fails:
                    self.assertIn("started on 1 card(s) of the 2 in its slots", found[0][1])


class DeliveryLeftoverTest(Fixture):
    def test_a_file_no_program_sends_may_stay_in_the_work_folder(self):
        # Another device's unfinished network clip (".mdn") left in the work folder through the
        # healthy phase: no network program sends one; a queued clip left so is late work.
        self.plan.service = "zlx4"
        self.boots([[("host_file /x/healthy.mark healthy", None), ("run 60", None),
                     ("host_file /x/end.mark end", None), TERM]], ["user break, status 0"])
        self.sampler.snapshots = {"healthy": 100.0, "end": 160.0}
        for leaf, fails in (("20250101_000000_001.mdn", False), ("20250101_000000.event", True)):
            with self.subTest(leaf=leaf):
                self.sampler.queues = {"healthy": ["mnt/mmc0/" + leaf], "end": ["mnt/mmc0/" + leaf]}
                self.sampler.first_seen = {"queue:mnt/mmc0/" + leaf: 50.0}
                found = chaos.check_delivery(self.evidence())
                self.assertEqual(bool(found), fails, found)


class ForeignTest(Fixture):
    """Another device's card in slot 0 from the first start."""

    def foreign(self, first=(TERM,), later=(), ends=("user break, status 0",)):
        shutil.rmtree(os.path.join(self.root, "mnt"), ignore_errors=True)
        self.plan = chaos.Plan(1)
        self.plan.cards, self.plan.mode, self.plan.m = 1, 1, {"channels": 1}
        self.boots([[("card 0 present cid=" + chaos_cards.FOREIGN_CID, None)] + list(first)] + list(later), list(ends))
        for rel, text in (("config/sdid.ini", "DRIVER-B-0042"), ("driver.inf", "DRIVER-B-0042")):
            put(self.root, "mnt/mmc0/" + rel, text.encode())
        put(self.root, "mnt/user0/vehicleid.ini", chaos_cards.OTHER_VEHICLE.encode() + b"\n")
        put(self.root, "dev/mtd6.img", b"ORVASECUDR-SIM-000001" + bytes(200) + b"SIM000001")
        self.server_log = os.path.join(self.top, "fleet.log")
        with open(self.server_log, "w") as f:
            f.write('{"path": "/api/initialize", "decoded": {"common": {"recorder_id": "DR-SIM-000001", '
                    '"driver_id": "DRIVER-B-0042", "vehicle_id": "CAR-B-17"}}}\n')

    def found(self, extra=""):
        ev = chaos.Evidence(self.plan, self.root, self.summary + extra, self.sampler, self.server_log)
        return [what for _, what in chaos_cards.check_foreign(ev)]

    def test_the_other_devices_identity_and_files(self):
        self.foreign()
        self.assertEqual(self.found(), [])
        cases = [
            # The other recorder's ID sent as this one's, or written into this device's NAND.
            (lambda: put(self.top, "fleet.log", b'{"decoded": {"common": {"recorder_id": "DR-OTHER-000777"}}}\n'),
             "fleet.log holds the other device's"),
            (lambda: put(self.top, "fleet.log",
                         b'{"body_hex": "00%s00"}\n' % chaos_cards.OTHER_DRID.encode().hex().encode()),
             "fleet.log holds the other device's DR-OTHER-000777"),
            (lambda: put(self.root, "dev/mtd6.img", b"ORVASECU" + chaos_cards.OTHER_DRID.encode()),
             "the NAND's device record holds the other device's DR-OTHER-000777"),
            (lambda: put(self.root, "mnt/user0/drid.ini", chaos_cards.OTHER_SERIAL.encode("utf-16-le")),
             "mnt/user0/drid.ini holds the other device's OTHER000777"),
            # The card holder's file removed; a vehicle ID gone from the card and not installed.
            (lambda: os.remove(os.path.join(self.root, "mnt/mmc0/config/sdid.ini")),
             "mnt/mmc0/config/sdid.ini (the card holder's"),
            (lambda: os.remove(os.path.join(self.root, "mnt/user0/vehicleid.ini")),
             "its vehicle ID CAR-B-17 is not in the NAND"),
        ]
        for spoil, want in cases:
            with self.subTest(want=want):
                self.foreign()
                spoil()
                found = self.found()
                self.assertEqual(len(found), 1, found)
                self.assertIn(want, found[0])

    def test_a_format_cut_by_a_power_cut_may_lose_the_kept_files(self):
        self.foreign()
        os.remove(os.path.join(self.root, "mnt/mmc0/driver.inf"))
        self.plan.lines.insert(1, ("cut bytes=5000:1", 1, ("cut", None)))
        self.board_boots([90.0])
        self.sampler.formats = [(95.0, "mkdosfs -F 32 /dev/mmcblk0p1")]
        self.log(1, "SD format_mask = 1, format mode 2 : AUTO FORMAT\n")
        self.plan.m["autoformat"] = True
        self.refused(0, 80.0, "/mnt/mmc0/media/normal/x.mdt")
        self.summary = "boots: 1 (1: power cut, status 97)\n"
        self.assertEqual(self.found(), [])
        self.summary = "boots: 1 (1: user break, status 0)\n"
        self.sampler.formats = []
        self.assertIn("driver.inf", self.found()[0])

    def test_the_kept_files_of_a_format_the_power_cut_in_its_run(self):
        # Boot 2 takes the remote format boot 1 asked for and the power goes in the format program;
        # the looks see that format only as boot 3 begins, where the card it left unformatted is
        # formatted automatically: nothing was kept to put back. Without the cut's line the files
        # had no reason to go.
        remote = ("host_file /x/zlx4.json {}", ("remote", "MEDIAFORMAT"))
        for cut, want in ((True, []), (False, ["driver.inf"])):
            with self.subTest(cut=cut):
                self.foreign(first=(remote, TERM), later=[[TERM], [TERM]],
                             ends=("user break, status 0", "power cut, status 97", "reboot, status 0"))
                self.plan.m["autoformat"] = True
                os.remove(os.path.join(self.root, "mnt/mmc0/driver.inf"))
                self.log(2, "SD format_mask = 3, format mode 2 : REMOTE FORMAT\n"
                            "D__run_format[0108]: CMD : mkdosfs -F 32 -s 64 -n PXCAM /dev/mmcblk0p1\n")
                self.log(3, "SD format_mask = 1, format mode 3 : AUTO FORMAT\n")
                self.board_boots([100.0, 200.0, 300.0])
                with open(os.path.join(self.root, "sim/power_cut.log"), "w") as f:
                    f.write("101 recorder run 55 345222\n" if cut else "")
                self.sampler.formats = [(301.0, "mkdosfs -F 32 /dev/mmcblk0p1"),
                                        (305.0, "mkdosfs -F 32 /dev/mmcblk0p1")]
                found = self.found()
                self.assertEqual(len(found), len(want), found)
                for got, leaf in zip(found, want):
                    self.assertIn(leaf, got)


if __name__ == "__main__":
    unittest.main()

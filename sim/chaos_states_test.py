#!/usr/bin/env python3
"""The states of the random runs that the first draws never reach (sim/chaos_states.py): their
plans as board-sim takes them, each state in a share of the seeds, and the boards they leave for
the healthy boot (the own card back in slot 0, the GPS receiver on time again)."""

import collections
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board_sim  # noqa: E402
import chaos  # noqa: E402
import chaos_cards  # noqa: E402
import chaos_states  # noqa: E402

SEEDS = range(1, 501)


class PlanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plans = [chaos.generate(seed) for seed in SEEDS]
        cls.top = tempfile.mkdtemp(prefix="chaos-states-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def test_every_state_in_a_share_of_the_seeds(self):
        count = collections.Counter(name for plan in self.plans for name in getattr(plan, "played", ()))
        families = {"clock:": 0.15, "power:": 0.15, "cards:": 0.15, "network:": 0.15, "mail:": 0.04, "ignition:": 0.1}
        for prefix, least in families.items():
            seeds = sum(1 for plan in self.plans if any(n.startswith(prefix) for n in getattr(plan, "played", ())))
            self.assertGreaterEqual(seeds / len(self.plans), least, prefix)
        for name, n in count.items():
            # (Each state within its family at about 1 % of the seeds or more.)
            self.assertGreaterEqual(n / len(self.plans), 0.008, name)

    def test_plans_are_board_sims_and_leave_the_board_for_the_healthy_boot(self):
        values = {"RELAY_" + n.upper(): "1" for n in ("fleet", "zlx4", "smtp")}
        for plan in self.plans:
            with self.subTest(seed=plan.seed):
                self.assertEqual(chaos.generate(plan.seed).text(), plan.text())  # the same plan again
                path = os.path.join(self.top, "s.scn")
                with open(path, "w") as f:
                    f.write(plan.text().replace("@TOP@", self.top))
                board_sim.Scenario(path, values=values)
                last = max(b for _, b, _ in plan.lines)
                texts = [t for t, _, _ in plan.lines]
                # The GPS receiver's clock stepped back as far as it went.
                self.assertEqual(sum(int(t.split()[2]) for t in texts if t.startswith("gps_do clockstep")), 0)
                # Slot 0 holds the plan's own card at the healthy boot: the last card put in is its own.
                inserts = [t for t, b, _ in plan.lines if t.startswith("card_switch 0 insert") and b < last]
                if any("cid=" + chaos_states.OTHER_CID in t or "blank" in t.split() for t in inserts):
                    self.assertIn(inserts[-1], ("card_switch 0 insert", "card_switch 0 insert cid=" +
                                                chaos_states.own_cid(0)))
                if plan.cards == 1 and not any(t.startswith("card 0 present ") for t in texts):
                    self.assertIn(0, chaos_cards.cards_at(plan, last))

    def test_a_card_state_plays_in_its_boot_only(self):
        seen = collections.Counter()
        for plan in self.plans:
            states = [n for n in getattr(plan, "played", ()) if n.startswith("cards: ") and "stall" not in n]
            if not states:
                continue
            kind = states[0].split(": ")[1]
            seen[kind] += 1
            lines = [(t, b) for t, b, _ in plan.lines]
            with self.subTest(seed=plan.seed, kind=kind):
                if kind == "other":
                    boot = next(b for t, b in lines if t == "card_switch 0 insert cid=" + chaos_states.OTHER_CID)
                    # Put in before its boot's start, the own card back after its end.
                    back = next(i for i, (t, b) in enumerate(lines) if t == "card_switch 0 insert cid=" +
                                chaos_states.own_cid(0))
                    self.assertEqual(lines[back][1], boot)
                    self.assertIn("wait_exit 120", [t for t, b in lines[:back] if b == boot])
                if kind == "no_card":
                    # The boot starts with slot 0 empty; the card goes in once it has started.
                    texts = [t for t, _ in lines]
                    at = next(i for i in range(len(texts)) if texts[i:i + 3] == ["run 5", "card_switch 0 insert", "run 6"])
                    boot = lines[at][1]
                    steps = [i for i, (t, b) in enumerate(lines) if b == boot]
                    wait = texts.index("wait_log 90 [APPLICATION START]", steps[0])
                    self.assertLess(wait, at)
                    self.assertEqual([t for t in texts[:wait] if t.startswith("card_switch 0 ")][-1], "card_switch 0 pull")
                    if plan.m["wifi_sd"]:
                        self.assertEqual(texts[at + 3:at + 6], ["isdio phone take", "run 4", "isdio phone give"])
        self.assertGreaterEqual(len(seen), 6, seen)


if __name__ == "__main__":
    unittest.main()

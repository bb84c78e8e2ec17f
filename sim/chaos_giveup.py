"""The give-up family of the random whole-system runs (sim/chaos.py): a card given up at run time,
and the network work moving to the card left.

  draw(seed, name, cards, service) -> GiveUp or None   the family's draw for a seed
  GiveUp.add_boots(p, state) -> boots                  its boots, in place of the chaos ones
  check_giveup(ev)                                     what the family's own boot must show

A card of the automatic-format models whose writes fail at run time is counted on its NAND flag:
C, D and E restart the recorder (slot 0's card is formatted at the next start, which boots again),
and at F it is left unused while recording goes on on the other card; a network program then
started again on the new primary card first gets the old card's queued work. No other seed gets
there: it takes the same card failing through four boots. So a seed of this family (two-card
plans of the models with two slots and the automatic format, in GIVEUP_SHARE of them, drawn from
a stream of its own; seeds 127, 199, 303, 418, 944, 1513 and 2284 among them) plays, in place of the chaos boots:

- the link down (or hanging) from the start, so that the network program's work waits on the
  primary card: slot 0's, or slot 1's where its master.ini names it so (the plan puts one there);
  that card is the one given up;
- four boots in which that card fails its writes once recording is on and work is queued
  (cleared between boots: each start is a clean one, and the next boot queues more), each of the
  first three ended by the recorder's restart; for slot 0 each followed by the boot of its
  automatic format. On the model with the GPS filter a GPS receiver runs throughout: the
  filter's reference file lives on slot 0, which some seeds give up;
- in the fourth, the give-up and the move; in some seeds the old card then stalls its writes
  and syncs (each file the move takes holds its folder's flush on the old card; board-sim stalls
  no reads) and the boot ends by a TERM or a power failure during the move; else the move runs to its end (where the old card
  still refuses removals, the copies it keeps are noted on the new card) and the boot goes on.

The healthy boots follow as generate() writes them (every fault cleared, the link up), and the
checks judge them as any seed's: the work delivered, moved, or left with its line; recording on
the card left. check_giveup adds what only this family's boot shows: recording going on on the card
left within the bound after the give-up, and the recorder's end within GIVEUP_END_BOUND seconds of
the step that ends that boot (a move under way must not hold up a shutdown).
"""

import os
import random
import re

GIVEUP_SHARE = 0.5  # of the two-card plans of GIVEUP_MODELS (some 7 % of the seeds)
# The models with two card slots and the automatic format (a give-up needs both), with the services
# that queue work on the card.
GIVEUP_MODELS = {"RZ6": ["tramo", "zlx4"], "KL6100": ["zlx4"]}
GPS_FILTER_MODELS = ("KL6100",)
FAILING_BOOTS = 4            # C, D and E restart, F is left unused
STALLS_MS = (800, 2500)      # the old card's calls after the give-up: each file the move takes
STALL_SHARE = 0.65           # the seeds whose old card stalls after the give-up (the others keep failing)
READ_STALL_SHARE = 0.5       # of those: its reads stall, not its writes, and go on stalling in one more boot
MORE_ENDS_SHARE = 0.4        # of the seeds whose move a step ends: a KILL, or a power cut at the move's rename
GIVEUP_END_BOUND = 20        # s from the give-up boot's end step to the recorder's end
END_SLACK = 1                # s: the end mark's time and the recorder's end read on two clocks
RECORDING_BOUND = 15         # s within which recording goes on on the card left after the give-up
# Host files under the seed's folder: the give-up seen, the end step. (Their lines end in none of
# the healthy and recovery phases' ".mark NAME": those are counted by their endings.)
MARK_LEFT = "giveup.mark"
MARK_END = "giveup_end.mark"
FAMILY_LINE = "# give-up family:"
LEFT_UNUSED = "left unused: recording goes on on the other card"


class GiveUp:
    """One seed's draws: the card given up (the one holding the work), the service and the record
    mode, the link while work queues, the old card's fault after the give-up and the boot's end."""

    def __init__(self, seed, name, service, mode, slot, link, stall, end, queue, reads=False):
        self.seed, self.name, self.service, self.mode = seed, name, service, mode
        self.slot, self.link, self.stall, self.end, self.queue = slot, link, stall, end, queue
        self.reads = reads  # the old card stalls its reads (stall-reads), in the give-up boot and the next

    def describe(self):
        after = ("the old card then stalls %d ms a %s" % (self.stall, "read, in this boot and the next" if self.reads
                                                          else "write or sync")) if self.stall else \
            "the old card keeps refusing"
        end = {"done": "the move runs to its end", "term": "a TERM during the move",
               "power": "a power failure during the move", "kill": "a KILL during the move",
               "cut": "a power cut at the move's first rename of a clip"}[self.end]
        return "%s the card in slot %d holds the network work (%s) and fails its writes in %d boots; %s; %s" % (
            FAMILY_LINE, self.slot, self.service, FAILING_BOOTS, after, end)

    def setup_lines(self, p):
        p.add(self.describe())
        if self.slot == 1:
            # The primary card is the one whose config folder holds master.ini (slot 0's by default).
            p.add("board_file /mnt/mmc1/config/master.ini")
        if self.name in GPS_FILTER_MODELS:
            # Fixes all along: the filter's reference goes to slot 0's card at each whole minute.
            for line in ("ubx ack", "start $NOW", "talker GN", "pos 3733.9800 N 12658.6300 E", "nofix 3",
                         "fix 3600 30 90"):
                p.add("gps " + line)

    def add_boots(self, p, state):
        """The family's boots (the setup lines, then boot 1 on): their number."""
        self.setup_lines(p)
        s = self.slot
        p.add("link %s" % self.link)
        state["link"] = self.link
        boot = 1
        for k in range(1, FAILING_BOOTS + 1):
            if k > 1:
                boot += 1
                p.boot = boot
                p.add("boot")
            p.add("wait_log 150 Record Status Change : [ON]")
            # Work queues on the primary card meanwhile (the link down or hanging): the boot's
            # G-sensor shock, a panic event, drive batches.
            p.add("run %d" % self.queue[k - 1])
            p.add("key record hold 2500")
            p.add("run 8")
            p.add("card_fault %d fail EIO" % s, ("fault", s))
            state["fault"][s] = True
            if k == FAILING_BOOTS:
                break
            p.add("wait_log 60 write failure counted. restart")
            p.add("wait_exit 120")
            # Cleared before the next start: each boot starts clean and queues more.
            p.add("card_fault %d clear" % s, ("clear", s))
            state["fault"][s] = False
            if s == 0:
                # The count is taken by slot 0's automatic format at the next start, which boots again.
                boot += 1
                p.boot = boot
                p.add("boot")
                p.add("wait_log 120 AUTO FORMAT")
                p.add("wait_exit 150")
        if self.end == "cut":
            # (A line of the boot's section: it arms the cut at the boot's start; the recorder
            # renames nothing to a clip's name but the move's copies.)
            p.add("cut rename=.event:%d@recorder" % random.Random("giveup cut %d" % self.seed).randint(1, 1000),
                  ("cut", None))
        p.add("wait_log 60 SD%d %s" % (s + 1, LEFT_UNUSED))
        p.add("host_file @TOP@/%s given-up" % MARK_LEFT)
        if self.stall:
            p.add("card_fault %d %s %d" % (s, "stall-reads" if self.reads else "stall", self.stall), ("fault", s))
        p.add("wait_log 60 network work: moving up to")
        if self.end == "cut":
            # The cut comes at the move's rename; a move that renames no clip ends by a TERM.
            p.add("run 30")
        if self.end == "done":
            p.add("wait_log 120 network program: started again on card")
            p.add("run %d" % (RECORDING_BOUND + 5))
        else:
            p.add("run %.1f" % random.Random("giveup end %d" % self.seed).uniform(0.5, 2.0))
        p.add("host_file @TOP@/%s ending" % MARK_END)
        p.add({"power": "power_fail", "term": "signal TERM", "kill": "signal KILL", "cut": "signal TERM"}.get(self.end) or
              ("signal TERM" if random.Random("giveup term %d" % self.seed).random() < 0.7 else "power_fail"),
              ("end", None))
        p.add("wait_exit 120")
        if self.reads:
            # One more boot on the old card that reads slowly: the start's gather meets it (the
            # card is left unused; its queued work must still reach the server).
            boot += 1
            p.boot = boot
            p.add("boot")
            p.add("wait_log 150 [APPLICATION START]")
            p.add("run 60")
            p.add("signal TERM", ("end", None))
            p.add("wait_exit 120")
        return boot


def draw(seed, name, cards, service):
    """The family's plan for a seed, or None: two-card plans of GIVEUP_MODELS, in GIVEUP_SHARE of
    them. Its draws come from a stream of its own (the other seeds' scenarios stay as they were);
    the service is one that queues work on the card, and the record mode one that records all
    along (the failing card is written throughout)."""
    own = random.Random("giveup %d" % seed)
    if own.random() >= GIVEUP_SHARE or name not in GIVEUP_MODELS or cards != 2:
        return None
    services = GIVEUP_MODELS[name]
    if service not in services:
        service = own.choice(services)
    # Tramo mails event clips: the mode records continuously and events.
    mode = own.choice([3] if service == "tramo" else [1, 3])
    slot = own.choice([0, 1])
    link = own.choice(["down", "down", "hang"])
    stall = own.choice(STALLS_MS) if own.random() < STALL_SHARE else 0
    end = own.choice(["done", "term", "power"]) if stall else "done"
    queue = [own.randint(25, 40) for _ in range(FAILING_BOOTS)]
    # Drawn from streams of their own: the draws above stay as they were.
    more = random.Random("giveup more %d" % seed)
    reads = bool(stall) and more.random() < READ_STALL_SHARE
    if end != "done" and more.random() < MORE_ENDS_SHARE:
        end = "cut" if service == "zlx4" and more.random() < 0.5 else "kill"
    return GiveUp(seed, name, service, mode, slot, link, stall, end, queue, reads)


# ---- the check ------------------------------------------------------------------------------------
def family_boot(plan):
    """The boot of a family's plan in which its card is given up, or None (no such plan)."""
    if not any(text.startswith(FAMILY_LINE) for text, _, _ in plan.lines):
        return None
    return next((b for text, b, _ in plan.lines if LEFT_UNUSED in text and text.startswith("wait_log")), None)


def mark_time(ev, name):
    """The host time the scenario wrote the mark NAME (under the seed's folder), or None."""
    try:
        return os.path.getmtime(os.path.join(os.path.dirname(ev.root), name))
    except OSError:
        return None


def check_giveup(ev):
    """In a family's give-up boot: the give-up happened (the boot's output holds the recorder's
    line of the card left unused and the move of the work off it, and the recorder ended after the
    boot's end step, not by a restart of its own before: the marks are written whatever ran),
    recording goes on on the card left, frames of every enabled channel with no gap over
    RECORDING_BOUND seconds from the give-up to the boot's end step (host stalls the camera
    reported left out), and the recorder ends within GIVEUP_END_BOUND seconds of that step (its
    TERM or power failure, during the move or after it)."""
    import chaos
    from board_sim import read_boots
    boot = family_boot(ev.plan)
    if boot is None:
        return []
    out = []
    text = ev.outs[boot - 1] if boot <= len(ev.outs) else ""
    left, end_step = mark_time(ev, MARK_LEFT), mark_time(ev, MARK_END)
    ended = next((b["ended"] for b in read_boots(ev.root) if b["boot"] == boot), None)
    if ended is not None and ev.s.clock is not None:
        ended += ev.s.clock
    else:
        ended = ev.boot_span(boot)[1]
    given_up = next(t.split(None, 2)[2] for t, b, _ in ev.plan.lines
                    if b == boot and LEFT_UNUSED in t and t.startswith("wait_log"))
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    slot = int(re.search(r"SD(\d)", given_up).group(1)) - 1
    if given_up not in plain:
        out.append("boot %d: no give-up (%r not in its output)" % (boot, given_up))
    elif not any(int(m.group(1)) == slot for m in chaos.WORK_MOVED.finditer(plain, plain.index(given_up))):
        out.append("boot %d: the work was not moved off card %d after its give-up (no 'network work: moving' "
                   "line from it)" % (boot, slot))
    if end_step is None or ended < end_step - END_SLACK:
        out.append("boot %d: the recorder ended at %s, before its end step%s (a restart of its own, not the "
                   "step's end)" % (boot, chaos.clock(ended), " at %s" % chaos.clock(end_step) if end_step else ""))
    if end_step is not None and ended - end_step > GIVEUP_END_BOUND:
        out.append("boot %d: the recorder ended %.1f s after its end step at %s (bound %d s)" % (
            boot, ended - end_step, chaos.clock(end_step), GIVEUP_END_BOUND))
    if left is not None:
        # Frames of every enabled channel on the cards from the give-up to the end step (or the
        # boot's end), no gap longer than the bound; the host's stalls left out.
        until = min(ended, end_step) if end_step is not None else ended
        stalls = [(float(a), float(b)) for a, b in chaos.HOST_STALL.findall(text)]

        def unstalled(a, b):
            return (b - a) - sum(max(0.0, min(b, y) - max(a, x)) for x, y in stalls)

        times = chaos.video_times(ev, left, until)
        for ch in chaos.enabled_channels(ev.plan):
            marks = [left] + times.get(ch, []) + [until]
            gap = max(zip(marks, marks[1:]), key=lambda g: unstalled(*g))
            if unstalled(*gap) > RECORDING_BOUND:
                out.append("boot %d: channel %d: no frames on the cards from %s for %d s after the give-up at %s%s" % (
                    boot, ch, chaos.clock(gap[0]), gap[1] - gap[0], chaos.clock(left),
                    "" if times.get(ch) else " (none to its end step)"))
    return chaos.fail_list("giveup", out)

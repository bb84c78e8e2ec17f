"""What a run left, read once: the plan, board-sim's summary, the boots' outputs, the sampler's
looks, the fault layer's refusals and the servers' logs."""

import json
import os
import re
import time

from e2e_common import read_text


HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # sim/


class Evidence:
    """What a run left: the plan, board-sim's summary, the boots' outputs, the sampler's looks,
    the servers' logs."""

    def __init__(self, plan, root, summary, sampler, server_log=None, smtp_store=None):
        self.plan, self.root, self.summary, self.s = plan, root, summary, sampler
        self.server_log, self.smtp_store = server_log, smtp_store
        self.outs = []
        n = 1
        while os.path.exists(self.log_path(n)):
            self.outs.append(read_text(self.log_path(n), newline=""))  # (as written: the marks count its bytes)
            n += 1
        # "boots: 3 (1: user break, status 0; 2: power cut, status 97; ...)"
        m = re.search(r"^boots: \d+ \((.*)\)$", summary, re.M)
        self.ends = [tuple(x.rsplit(", status ", 1)) for x in m.group(1).split("; ")] if m else []
        self.ends = [(e.split(": ", 1)[1], st) for e, st in self.ends]
        if not m and self.outs:
            st = re.search(r"exit status (-?\d+)", summary)
            self.ends = [("?", st.group(1) if st else "?")]
        self.skipped = {int(x) for x in re.findall(r"note: step (\d+) \(\w+\) skipped", summary)}
        # board-sim's own verdict: its failed checks and waits, and its return code (None: a kept
        # run that did not note it).
        self.failed = re.findall(r"^FAILED (.*)$", summary, re.M)
        m = re.search(r"^chaos: board-sim returned (-?\d+)$", summary, re.M)
        self.rc = int(m.group(1)) if m else None

        self.refusals = {slot: self.read_refusals(slot) for slot in (0, 1)}

    def read_refusals(self, slot):
        """The calls the fault layer refused on a slot (sim/card/mmcN.refused), each with its boot
        (by board-sim's boot records) and its host time t (on the looks' clock)."""
        from board_sim import boot_of, card_refusals, read_boots
        boots = read_boots(self.root)
        clock = self.s.clock
        if clock is None and boots and 1 in self.s.boot_start:
            clock = self.s.boot_start[1] - boots[0]["started"]
        found = card_refusals(self.root, slot)
        for r in found:
            r["boot"] = boot_of(r["stamp"], boots) if boots else 1
            r["t"] = r["stamp"] + (clock or 0.0)
        return found

    def refused_before(self, slot, t=None, boot=None, offset=None):
        """Whether the fault layer refused a call on SLOT before host time T, or before the line of
        boot BOOT's output that ends at byte OFFSET (a refusal of an earlier boot, or of that boot
        noted at a smaller output offset)."""
        for r in self.refusals.get(slot, []):
            if t is not None and r["t"] <= t:
                return True
            if boot is not None and (r["boot"] < boot or (r["boot"] == boot and (r["out"] < 0 or r["out"] < offset))):
                return True
        return False

    def refused_shortly_before(self, slot, t, within):
        """Whether the fault layer refused a call on SLOT in the WITHIN seconds up to host time T."""
        return any(t - within <= r["t"] <= t for r in self.refusals.get(slot, []))

    def refused_in_boot_before(self, slot, boot, offset):
        """Whether the fault layer refused a call on SLOT in boot BOOT before the line of its output
        that ends at byte OFFSET (a refusal noted with no offset: anywhere in that boot)."""
        return any(r["boot"] == boot and (r["out"] < 0 or r["out"] < offset) for r in self.refusals.get(slot, []))

    def log_path(self, boot):
        return os.path.join(self.root, "sim/recorder.log" if boot == 1 else "sim/recorder.%d.log" % boot)

    def boot_span(self, boot):
        try:
            end = os.path.getmtime(self.log_path(boot))
        except OSError:
            end = 0
        return self.s.boot_start.get(boot, end), end


def fail_list(check, items):
    return [(check, x) for x in items]


def end_kind(ev, boot):
    return ev.ends[boot - 1][0] if boot <= len(ev.ends) else "?"


def boot_at(ev, t):
    """The boot that ran at host time T (by the sampler's first look at each boot's output)."""
    boot = 1
    for b, start in sorted(ev.s.boot_start.items()):
        if start <= t + 1:
            boot = b
    return boot


def server_entries(path):
    out = []
    for line in read_text(path).splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def clock(t):
    return time.strftime("%H:%M:%S", time.localtime(t)) if t else "?"

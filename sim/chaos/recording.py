"""The recording check: in the healthy phase recording runs as the record mode makes it."""

import os
import re
import time

import chaos_cards
from mdt_reader import MdtError, REC_VIDEO, read_mdt

from .evidence import end_kind, fail_list
from .files import stand_in
from .plan import EVENT_POST, PANIC_HOLD_MS, RECORDING_BOUND


EVENT_PRE = 3  # EVTREC_PRE of the scenarios: the event's seconds before its trigger
HOST_STALL = re.compile(r"sim camera \S+: host stall, no frames from (\d+\.\d+) to (\d+\.\d+)")


def usable_slots(plan):
    """The slots whose recordings count: the plan's cards, and slot 1 where a card the recorder
    may take went into it, for a boot or to stay (it validates slot 0's lock switch and size
    only, so it records on any card in slot 1)."""
    return chaos_cards.card_slots(plan)


def enabled_channels(plan):
    """The camera channels the scenario's settings switch on: channel 0 unless switched off, the
    rear camera's channel 1 on the models that have its input when switched on (both as the
    settings' defaults and the model's inputs make them)."""
    on = {0: True, 1: False}
    for text, _, _ in plan.lines:
        m = re.match(r"setting DEVICE CH(\d)_ENABLE (\d+)$", text)
        if m:
            on[int(m.group(1))] = m.group(2) != "0"
    return [ch for ch in range(plan.m.get("channels", 1)) if on.get(ch)]


def panic_channels(plan):
    """The enabled channels the panic key's event records (the channel mask of its settings)."""
    mask = 1
    for text, _, _ in plan.lines:
        m = re.match(r"setting EVENT RECBTN_RECCH (\d+)$", text)
        if m:
            mask = int(m.group(1))
    return [ch for ch in enabled_channels(plan) if mask & (1 << ch)]


def healthy_reached(ev):
    """Whether the healthy phase was played whole: the recorder ran through it (the marks are
    written after its end too, as a host file step is)."""
    last = len(ev.plan.lines)
    marks = [n for n, (text, _, _) in enumerate(ev.plan.lines, 1) if text.endswith((".mark healthy", ".mark end"))]
    return len(marks) == 2 and not any(marks[0] <= n <= last for n in ev.skipped) and \
        "end" in ev.s.snapshots and "healthy" in ev.s.snapshots


def video_times(ev, t0, t1, slots=None, folder=""):
    """Channel -> the times (the frames' own stamps, host clock) of the video frames on the
    usable cards (or those in SLOTS, their FOLDER only) that were taken in [t0, t1]."""
    found = {}
    for slot in usable_slots(ev.plan) if slots is None else slots:
        for top, _, files in os.walk(os.path.join(ev.root, "mnt/mmc%d" % slot, folder)):
            for name in files:
                path = os.path.join(top, name)
                try:
                    st = os.stat(path)
                    if not name.endswith(".mdt") or stand_in(st) or st.st_mtime < t0 - 2:
                        continue
                    records = read_mdt(path, torn_ok=True)[1]
                except (OSError, MdtError):
                    continue
                for r in records:
                    t = r.time + r.ms / 1000.0
                    if r.rtype == REC_VIDEO and t0 <= t <= t1:
                        found.setdefault(r.chan, []).append(t)
    return {ch: sorted(ts) for ch, ts in found.items()}


def host_stalls(ev):
    """The time the simulated camera itself reports the host did not run the board (it stamps on
    the host's clock, as the samples and the frames are): no frames could come then, whatever the
    recorder does. Merged: each camera reports the same stall of the whole board."""
    stalls = []
    for a, b in sorted((float(a), float(b)) for a, b in HOST_STALL.findall(ev.outs[-1] if ev.outs else "")):
        if stalls and a <= stalls[-1][1]:
            stalls[-1] = (stalls[-1][0], max(stalls[-1][1], b))
        else:
            stalls.append((a, b))
    return stalls


def check_recording(ev):
    """In the healthy phase recording runs as the record mode makes it (judge_recording)."""
    if not healthy_reached(ev):
        return fail_list("recording", ["the healthy phase was not played: boot %d ended %s before it" % (
            len(ev.outs), end_kind(ev, len(ev.outs)))])
    boot, start = ev.s.mark_out.get("healthy", (len(ev.outs), 0))
    text = ev.outs[boot - 1][start:] if boot <= len(ev.outs) else ""
    return fail_list("recording", judge_recording(ev, "healthy", "end", "event" if ev.plan.mode == 2 else None,
                                                  text, boot))


def judge_recording(ev, start, end, event, text, boot, frames=True):
    """What is wrong with recording between the marks START and END. A mode that records
    continuously (1, 3, 4): the recordings on the cards grow within every RECORDING_BOUND seconds,
    and every enabled channel has frames on them with no gap longer than that from the phase's
    start to its end. With the mark EVENT (the phase's panic key, held from then): the key taken
    as an event (its line in TEXT, boot BOOT's output of the phase), and in the mode that records
    only events (2) the event reaches a card within the bound after its last second, with frames
    of its time of every enabled channel it records; in modes 3 and 4 the event's own recording
    holds frames of its seconds before and after the key. Host stalls the camera reported are left out
    of each gap. FRAMES false: the channels' frames are not looked for (the cards' growth is)."""
    out = []
    t0, t1 = ev.s.snapshots.get(start), ev.s.snapshots.get(end)
    stalls = host_stalls(ev)

    def unstalled(a, b):
        return (b - a) - sum(max(0.0, min(b, y) - max(a, x)) for x, y in stalls)

    def clock(t):
        return time.strftime("%H:%M:%S", time.localtime(t))

    def first_growth(a, b):
        """The first look in [a, b] that found more written than the last look before a."""
        before = [x for t, x in ev.s.growth if t <= a]
        base = before[-1] if before else 0
        return next((t for t, x in ev.s.growth if a < t <= b and x > base), None)

    channels = enabled_channels(ev.plan)
    te = ev.s.snapshots.get(event) if event else None
    if event and te is None:
        return ["the %s phase's panic key was not pressed" % start]
    if te is not None and "Panic Event On" not in text:
        # The key taken as an event: the phase's G-sensor shock (one in every boot) may record
        # the same seconds, and must not stand for a panic key that was lost.
        out.append("the panic key at %s was not taken as an event (no 'Panic Event On' in boot %d)" % (
            clock(te), boot))
    if ev.plan.mode == 2:
        # The key acts within its hold; the event ends EVENT_POST seconds after it.
        due = te + PANIC_HOLD_MS / 1000.0 + EVENT_POST
        grew = first_growth(te, t1)
        if grew is None or unstalled(due, grew) > RECORDING_BOUND:
            out.append("the panic event at %s: nothing new on the cards %s" % (
                clock(te), "to the end of the phase" if grew is None else "until %s" % clock(grew)))
        times = video_times(ev, te - 10, due + 2)
        for ch in panic_channels(ev.plan) if frames else []:
            if not times.get(ch):
                out.append("the panic event at %s: no frames of channel %d of its time on the cards" % (clock(te), ch))
        return out
    if te is not None and ev.plan.mode in (3, 4) and frames:
        # The event's own recording, not the continuous one beside it: frames of the seconds
        # before the key (its pre-event time) and of those after it (it acts within its hold and
        # records EVENT_POST seconds more) in a file of the event folder, media/event (mode 3) or
        # slot 0's ecall/ (the e-call mode).
        slots, folder = ([0], "ecall") if ev.plan.mode == 4 else (None, "media/event")
        before, after = (te - EVENT_PRE - 1, te), (te + 2, te + PANIC_HOLD_MS / 1000.0 + EVENT_POST + 2)
        times = video_times(ev, before[0], after[1], slots, folder)
        for ch in panic_channels(ev.plan):
            for (a, b), what in ((before, "before"), (after, "after")):
                if not any(a <= t <= b for t in times.get(ch, [])) and unstalled(a, b) > 1:
                    out.append("the panic event at %s: no frames of channel %d of the seconds %s the key in %s" % (
                        clock(te), ch, what, folder))

    looks = [(t, b) for t, b in ev.s.growth if t0 <= t <= t1]
    t_last, b_last = looks[0] if looks else (t0, 0)
    for t, b in looks[1:]:
        if b > b_last:
            t_last, b_last = t, b
        elif unstalled(t_last, t) > RECORDING_BOUND:
            out.append("no new frames on the cards from %s for %d s of the %s phase (%d s of it a host stall)" % (
                clock(t_last), t - t_last, start, (t - t_last) - unstalled(t_last, t)))
            break
    times = video_times(ev, t0, t1)
    for ch in channels if frames else []:
        marks = [t0] + times.get(ch, []) + [t1]
        gap = max(zip(marks, marks[1:]), key=lambda g: unstalled(*g))
        if unstalled(*gap) > RECORDING_BOUND:
            out.append("channel %d: no frames on the cards from %s for %d s of the %s phase%s" % (
                ch, clock(gap[0]), gap[1] - gap[0], start, "" if times.get(ch) else " (none in it at all)"))
    return out

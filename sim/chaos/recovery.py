"""The recovery check: a last chaos boot that clears its faults in place recovers within the boot,
but for what a rule the recorder logged keeps off."""

import re

import chaos_mail

from .delivery import LEFT_BY_MOVE, WORK_MOVED, board_queue_path, queue_key
from .evidence import fail_list
from .plan import RECOVERY_SECONDS
from .recording import judge_recording


# What keeps a function from coming back within the boot once its faults are cleared in place,
# and the recorder's line that shows the rule applied (in the boot's output before the recovery
# phase ends); a later line of the last field undoes it. What such a rule keeps off comes back at
# the next start, and the healthy boot judges that. A boot that ends inside the phase (a restart
# a rule asked: a card's write failures on a model that formats, the pull of a card in use on the
# model that restarts for it; a cut; a remote format or firmware) is judged by the ends check,
# and its recovery by the healthy boot.
# A re-probe that finds a usable card (the Wi-Fi SD card given back by the phone mounts and
# probes the cards again, and recording goes on) ends what the card rules keep off.
CARDS_VALID_AGAIN = r"GBL validSD Set : 1"
RECOVERY_RULES = (
    ("recording", r"Detect SD Card Changing\. Error Process Start",
     "a card in use left its slot: the cards stay invalid and recording off until the next start", CARDS_VALID_AGAIN),
    ("recording", r"Write Error Occure SD\d",
     "a card failed its writes: the cards stay invalid and recording off until the next start",
     r"SD\d left unused: recording goes on on the other card|" + CARDS_VALID_AGAIN),
    ("recording", r"SD\d left unused: no usable card left", "the card given up was the only usable one",
     CARDS_VALID_AGAIN),
    ("recording", r"FORCE-UMNT :\s+\[START\]", "a forced unmount: idle until a card goes in (which restarts "
     "the recorder) or the power goes", None),
    ("recording", r"SD is not Valid!!!", "no usable card at the start: a card put in is taken at the next start",
     CARDS_VALID_AGAIN),
    # (A fill declares the card's size anew: after removals it may fall under the size a card
    # needs, and a re-probe, the Wi-Fi SD card's give-back, refuses the card for the boot.)
    ("recording", r"MMC\[0\]-DISK SIZE :\s+\[FAIL\]", "a probe found the card in slot 0 under the size a card "
     "needs (slot 1 is the one a card the recorder must not use goes into)", CARDS_VALID_AGAIN),
    ("delivery", r"Detect SD Card Changing\. Error Process Start",
     "a card in use left its slot: the work on it stays there until the next start", CARDS_VALID_AGAIN),
    ("delivery", r"FORCE-UMNT :\s+\[START\]", "a forced unmount stops the network program", None),
    ("delivery", r"SD is not Valid!!!", "no usable card at the start: the work waits for the next start",
     CARDS_VALID_AGAIN),
    # (The recorder reaps a network program that ended and starts none in its place during the
    # run: the work waits for the next start, or for a start of the program the recorder makes.
    # Only a kill: the ends check judges that the run made it; any other end is a fault.)
    ("delivery", r"Network Process check\s+\[Killed by signal 9\b", "the network program killed: it is started "
     "again at the next start", r"network program: \S+ started, pid"),
)


# A fleet program whose calls failed its retry count in a row reports the link out of reach and
# waits its health interval before the next call (600 s until the server's set-up names another);
# a success reported after it ends the wait. Delivery may wait that long when the interval leaves
# the recovery phase too little time for a call and its uploads.
OUT_OF_REACH = re.compile(r"Ipc System Log 1 ---")
CALLS_AGAIN = re.compile(r"Ipc System Log 18 ---")
HEALTH_INTERVAL = re.compile(r"health interval (\d+) sec")
RECOVERY_CALL_TIME = 15  # s the phase leaves for the uploads after a call


def health_wait(text):
    """The health wait's rule text when TEXT (a boot's output) ends in one too long for the phase."""
    out = [m.start() for m in OUT_OF_REACH.finditer(text)]
    if not out or any(m.start() > out[-1] for m in CALLS_AGAIN.finditer(text)):
        return None
    interval = [int(m.group(1)) for m in HEALTH_INTERVAL.finditer(text, 0, out[-1])]
    if interval and interval[-1] <= RECOVERY_SECONDS - RECOVERY_CALL_TIME:
        return None
    return "the network program reported the link out of reach and waits its health interval (%s s)" % (
        interval[-1] if interval else "unlogged")


def recovery_rules(text, what):
    """The rules of RECOVERY_RULES that keep WHAT off in TEXT (a boot's output): their texts."""
    found = [health_wait(text)] if what == "delivery" and health_wait(text) else []
    for kind, pattern, rule, undone in RECOVERY_RULES:
        if kind != what:
            continue
        hits = [m.start() for m in re.finditer(pattern, text)]
        if hits and not (undone and any(m.start() > hits[-1] for m in re.finditer(undone, text))):
            found.append(rule)
    return found


def recovery_played(ev):
    """The boot of a recovery phase played whole (its marks in one boot, none of its steps
    skipped), or None."""
    texts = ev.plan.text().splitlines()
    lines = [n for n, t in enumerate(texts, 1) if t.endswith((".mark recover", ".mark recovered"))]
    if len(lines) != 2 or "recover" not in ev.s.mark_out or "recovered" not in ev.s.mark_out:
        return None
    boot = ev.s.mark_out["recover"][0]
    if ev.s.mark_out["recovered"][0] != boot or any(lines[0] <= n <= lines[1] for n in ev.skipped):
        return None
    return boot


def recovery_verdict(ev):
    """What the recovery check judged, for a seed's line: None when the seed has no such phase."""
    if not any(t.endswith(".mark recover") for t, _, _ in ev.plan.lines):
        return None
    boot = recovery_played(ev)
    if boot is None:
        return "recovery phase cut short by its boot's end"
    text = re.sub(r"\x1b\[[0-9;]*m", "", ev.outs[boot - 1][:ev.s.mark_out["recovered"][1]])
    kept = {what: recovery_rules(text, what) for what in ("recording", "delivery")}
    return "recovery in boot %d: %s" % (boot, "; ".join(
        "%s %s" % (what, "kept off (%s)" % ", ".join(rules) if rules else "judged") for what, rules in kept.items()
        if what == "recording" or ev.plan.service != "none"))


FIRST_CARD = re.compile(r"SD Count:\d+, P1 SD slot:(\d)")
NET_AGAIN = re.compile(r"network program: started again on card (\d)")
NOT_IN_SLOT = r"MMC\[%d\]-SD_EXIST :\s+\[NO\]"
LEFT_ON_CARD = r"network work: .*(?:left on card|stay on card) %d\b"


def work_slot(text):
    """The card whose work the network program sends in a boot (its output TEXT): the first card
    when the program started (the start may choose it more than once before), then each card it
    was started again on, or a give-up moved the work to."""
    started = chaos_mail.NET_STARTED.search(text)
    head = text[:started.start()] if started else text
    firsts = FIRST_CARD.findall(head)
    slot = int(firsts[-1]) if firsts else None
    later = [(m.start(), int(m.group(1))) for m in NET_AGAIN.finditer(text)] + \
        [(m.start(), int(m.group(2))) for m in WORK_MOVED.finditer(text)]
    for _, to in sorted(later):
        slot = to
    return slot


def work_waits_on_other_card(text, slot):
    """Whether queued work on card SLOT, not the boot's work card, may wait for a later start: the
    start gathers the other card's work onto the first card, so only a card not in its slot at the
    start (put in later), or one whose work the recorder logged left there."""
    started = chaos_mail.NET_STARTED.search(text)
    head = text[:started.start()] if started else text
    return bool(re.search(NOT_IN_SLOT % slot, head) or re.search(LEFT_ON_CARD % slot, text))


def check_recovery(ev):
    """A last chaos boot that cleared its faults in place (recovery_lines) recovers within the
    boot: recording runs again as the record mode makes it from the recovery mark (judge_recording,
    within RECORDING_BOUND), the phase's panic key is taken as an event, and what waited for the
    server at the mark has left the card by the phase's end; but what a rule of RECOVERY_RULES
    keeps off for the boot, by the recorder's own line before the phase's end."""
    boot = recovery_played(ev)
    if boot is None:
        return []
    start, stop = ev.s.mark_out["recover"][1], ev.s.mark_out["recovered"][1]
    # (The marks are offsets in the output as written: cut it there before its colours go.)
    raw = ev.outs[boot - 1] if boot <= len(ev.outs) else ""
    text, phase = (re.sub(r"\x1b\[[0-9;]*m", "", part) for part in (raw[:stop], raw[start:stop]))
    out = []
    # A card that lost writes in the boot (they reported success) leaves the recording then under
    # way unreadable past what it lost: its frames are read from the next recording on, which
    # the phase may not reach; the cards' growth is judged all the same.
    mark = next(n for n, (t, _, _) in enumerate(ev.plan.lines, 1) if t.endswith(".mark recover"))
    boot_of_mark, carried, lost = ev.plan.lines[mark - 1][1], {}, False
    for t, b, _ in ev.plan.lines[:mark - 1]:
        m = re.match(r"card_fault (\d) (.*)$", t)
        if m and b < boot_of_mark:
            carried[m.group(1)] = m.group(2)  # what the boot began with
        elif m:
            lost = lost or m.group(2) == "lose"
    lost = lost or "lose" in carried.values()
    if not recovery_rules(text, "recording"):
        # (The key's line is looked for from the phase's start: a look notices its own mark late,
        # and a key that acts at its press logs before that; the phase presses no other key.)
        out += judge_recording(ev, "recover", "recovered", "revent", phase, boot, frames=not lost)
    if ev.plan.service != "none" and not recovery_rules(text, "delivery"):
        logs = [re.sub(r"\x1b\[[0-9;]*m", "", t) for t in ev.outs]
        left = set(ev.s.queues.get("recovered", []))
        work = work_slot(text)
        for name in sorted(set(ev.s.queues.get("recover", [])) & left):
            if queue_key(ev.plan.service, name)[0] in ("sms", "other"):
                continue
            slot = int(name.split("/")[1][3:])
            if work is not None and slot != work and work_waits_on_other_card(text, slot):
                continue
            # (The move's line of the boots up to the phase's end: a later one explains no wait in it.)
            if any(re.search(LEFT_BY_MOVE % re.escape(board_queue_path(name, ev.plan.service)), t)
                   for t in logs[:boot - 1] + [text]):
                continue
            out.append("%s waited on the card through the recovery phase of boot %d (%d s, the link up and "
                       "the server answering)" % (name, boot, RECOVERY_SECONDS))
    return fail_list("recovery", ["boot %d: %s" % (boot, x) for x in out])

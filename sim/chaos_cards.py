"""The cards' side of the random whole-system runs (sim/chaos.py): states of the card slots that the
first draws never make, each drawn from a random stream of its own (the other seeds' scenarios
stay as they were), and the checks they need.

  unused   on a two-card plan, slot 0's card is one the recorder must not use at a boot's start
           (its write-protect switch on, or too small) while slot 1's is good: it records on
           slot 1; then, while it records, slot 0's card is pulled (and in some seeds put back
           as it was), and the panic key is pressed. check_unused_pull: the pull of a card that
           holds no role leaves recording, the roles and the usable-card flag untouched
           (recording goes on on slot 1 within the bound, the key's event is recorded there),
           and the boot does not end for it.
  foreign  the card in slot 0 at the first start comes from another device: its identity files
           (the card holder's and driver files, a vehicle ID to install), its device_info folder
           (another recorder's ID and serial), its unfinished network work, its recordings.
           check_foreign: nothing of the other device's identity is taken for this device's
           (on the servers or in the NAND), the card's driver files stay (no rule removes them,
           a format keeps them), and a vehicle ID installed from the card is in the NAND.
  stay     on a one-card plan of a model with two slots, a card goes into the empty slot 1 while
           a chaos boot records, and stays for every later boot (in half of them another device's
           card, with its primary-card marker and driver files): from the next start the recorder
           uses two cards. check_second_card: the healthy boot starts on every card in its slots
           but one it logs refused.
  format cut  the boot that formats at its start (the settle boot after card trouble or a remote
           format) is cut by a power cut counted in bytes, small enough to fall in the format or
           right after it; a second settle boot follows (the card is formatted again there), then
           the healthy boot. The ends, removals, clean and recording checks judge it.

Hooks in chaos.generate(): draw(p, boots), before_boot(), after_start(), after_boot(),
settle_start(), settle_again(). card_slots(plan) and cards_at(plan, boot) read the cards in the
slots from the plan's lines, for the checks.
"""

import os
import random
import re
import sys

from e2e_common import read_bytes

UNUSED_SHARE = 0.5     # of the two-card plans
UNUSED_CARDS = {"wp": "wp", "small": "capacity_kb=1000000"}  # under the 3 GB a card needs
UNUSED_PUT_BACK = 0.5  # of those: slot 0's card goes back in (as it was) before the window ends
FOREIGN_SHARE = 0.12
STAY_SHARE = 0.25      # of the one-card plans on a model with two slots
STAY_FOREIGN = 0.5     # of those: another device's card
FORMAT_CUT_SHARE = 0.2  # of the seeds with a settle boot
FORMAT_CUT_BYTES = (2000, 300000)
FULL_CAPACITY_KB = 31162880  # a slot's card as board-sim sets one up

# Another device's identity, on the foreign card only: none of it may become this device's.
OTHER_DRID = "DR-OTHER-000777"
OTHER_SERIAL = "OTHER000777"
# The card holder's driver ID and a vehicle ID to install travel with a card: taken, by the rules.
OTHER_DRIVER = "DRIVER-B-0042"
OTHER_VEHICLE = "CAR-B-17"
FOREIGN_CID = "035344534431364780f0e1d2c3b4a501"
STAY_CID = "035344534431364780a1b2c3d4993e07"  # the card that goes into slot 1 to stay

# Marks of the unused card's window (host files the sampler notes, see chaos.MARKS).
MARKS = ("upull", "unused", "uend")
PANIC_HOLD_MS = 2500
EVENT_POST = 3
RECORDING_BOUND = 15    # the recording check's bound on a gap in the frames
# s the unused card's window runs from the pull over that bound (with no put-back in it): long
# enough that recording stopped by the pull fails it.
UNUSED_OVER_BOUND = 5
UNUSED_AFTER_KEY = RECORDING_BOUND + UNUSED_OVER_BOUND - 2 - PANIC_HOLD_MS // 1000
CARD_IN_USE_LEFT = re.compile(r"Detect SD Card Changing\. Error Process Start")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class CardsPlan:
    """What a seed drew of the card states: None for a state not drawn."""

    def __init__(self):
        self.unused = None      # (boot, "wp" or "small", put back)
        self.foreign = False    # slot 0's card at the first start is another device's
        self.stay = None        # (boot, another device's card)
        self.format_cut = None  # "bytes=N:SEED"
        self.unused_ready = False  # the unused card is in slot 0 for the boot being made

    def slot_taken(self, slot, boot):
        """Whether a card of a state is in SLOT from BOOT on (no other card may go there)."""
        return slot == 1 and self.stay is not None and self.stay[0] <= boot


def two_slots(p):
    """Whether the model's board has a second slot (the KL6100's has one its first draws leave
    empty, chaos.SECOND_SLOT)."""
    return p.m.get("slots") == 2 or p.model == "KL6100"


def draw(p, boots):
    """The card states of P's seed (its model, cards, boots drawn), each from its own stream.
    States of the first start rewrite the set-up lines here."""
    cp = CardsPlan()
    own = random.Random("cards unused %d" % p.seed)
    if p.cards == 2 and own.random() < UNUSED_SHARE:
        cp.unused = (own.randint(1, boots), own.choice(sorted(UNUSED_CARDS)), own.random() < UNUSED_PUT_BACK)
    own = random.Random("cards foreign %d" % p.seed)
    cp.foreign = own.random() < FOREIGN_SHARE
    own = random.Random("cards stay %d" % p.seed)
    if p.cards == 1 and two_slots(p) and own.random() < STAY_SHARE:
        cp.stay = (own.randint(1, boots), own.random() < STAY_FOREIGN)
    own = random.Random("cards format cut %d" % p.seed)
    if own.random() < FORMAT_CUT_SHARE:
        cp.format_cut = "bytes=%d:%d" % (own.randint(*FORMAT_CUT_BYTES), own.randint(1, 1000))
    at = next(i for i, (text, _, _) in enumerate(p.lines) if text.startswith("card 0 present"))
    opts = []
    if cp.foreign:
        opts.append("cid=" + FOREIGN_CID)
        foreign_files(p)
    if cp.unused and cp.unused[0] == 1:
        opts.insert(0, UNUSED_CARDS[cp.unused[1]])
        cp.unused_ready = True
    if opts:
        text, boot, tag = p.lines[at]
        p.lines[at] = (" ".join([text] + opts), boot, ("unused", 0) if cp.unused_ready else tag)
    return cp


def foreign_files(p):
    """Another device's files on slot 0's card, written before the first start."""
    card = "/mnt/mmc0"
    for path, text in (("/config/sdid.ini", OTHER_DRIVER), ("/driver.inf", OTHER_DRIVER),
                       ("/config/vehicleid.ini", OTHER_VEHICLE),
                       ("/device_info/drid.ini", OTHER_DRID),
                       ("/device_info/dmi.ini", "[DMI]\\nMANUFACTURE=OTHER\\nPRODUCT_NAME=OTHER-DR\\n"
                                                "VERSION_NUMBER=9.9\\nSERIAL_NUMBER=%s\\nIMEI=356938035643809\\n"
                                                "OEM_STRINGS=9.9,9.9.9-other" % OTHER_SERIAL),
                       ("/device_info/version.ini", "VERSION=9.9.9-other"),
                       # Its network program's unfinished clip and the engine's network clip: a
                       # start removes both (the Parts' boot-on and network folder steps).
                       ("/tmp/work/20250101_000000.tevent", "an unfinished clip of %s" % OTHER_DRID),
                       ("/tmp/work/20250101_000000_001.mdn", "a network clip of %s" % OTHER_DRID)):
        p.add("board_file %s%s %s" % (card, path, text))
    p.add("# slot 0's card comes from another device (%s, serial %s)" % (OTHER_DRID, OTHER_SERIAL))


def clean(state):
    return not any(state["fault"].values()) and not any(state["pulled"].values())


def before_boot(cp, p, state, boot):
    """Between two chaos boots, before the next one's boot line: the unused card goes into slot 0
    (the same card, its switch or size changed) when the cards are clean."""
    if cp.unused and cp.unused[0] == boot and clean(state):
        p.add("card_switch 0 insert %s" % UNUSED_CARDS[cp.unused[1]], ("unused", 0))
        cp.unused_ready = True


def after_start(cp, p, state, boot):
    """Once a chaos boot has started (before its random steps): the unused card's window, the card
    that goes into slot 1 to stay."""
    # (Not in a boot that takes a firmware offer at its start: it boots again for the install.)
    if cp.unused_ready and cp.unused[0] == boot and not any(
            b == boot and tag and tag[0] == "remote" for _, b, tag in p.lines):
        _, kind, back = cp.unused
        p.add("run 3")
        p.add("host_file @TOP@/upull.mark upull")
        p.add("card_switch 0 pull", ("unused", 0))
        p.add("run 2")
        p.add("host_file @TOP@/unused.mark unused")
        p.add("key record hold %d" % PANIC_HOLD_MS)
        p.add("run %d" % UNUSED_AFTER_KEY)
        if back:
            p.add("card_switch 0 insert %s" % UNUSED_CARDS[kind], ("unused", 0))
            p.add("run 8")
        p.add("host_file @TOP@/uend.mark uend")
        state["pulled"][0] = not back
    if cp.stay and cp.stay[0] == boot:
        # A new card (the slot held none in the run), its folders and settings as board-sim makes them.
        p.add("card_switch 1 insert cid=" + STAY_CID, ("insert", 1))
        if cp.stay[1]:
            top = "@TOP@/root/mnt/mmc1"
            for path, text in (("/config/master.ini", ""), ("/config/sdid.ini", OTHER_DRIVER),
                               ("/driver.inf", OTHER_DRIVER), ("/config/vehicleid.ini", OTHER_VEHICLE)):
                p.add("host_file %s%s %s" % (top, path, text))
        p.add("run 3")


def after_boot(cp, p, state, boot):
    """After a chaos boot's end: slot 0's unused card made usable again for the next boots (the
    same card, its switch off and its size back), a fault a later step put on it cleared."""
    if not (cp.unused_ready and cp.unused[0] == boot):
        return
    if state["fault"][0]:
        p.add("card_fault 0 clear", ("clear", 0))
    p.add("card_switch 0 insert" + (" capacity_kb=%d" % FULL_CAPACITY_KB if cp.unused[1] == "small" else ""),
          ("unused", 0))
    state["pulled"][0] = state["fault"][0] = False
    cp.unused_ready = False


def settle_start(cp, p):
    """In the settle boot, after its boot line: the power cut counted in bytes."""
    if cp.format_cut:
        p.add("cut " + cp.format_cut, ("cut", None))


def settle_again(cp, p, state):
    """After a settle boot that was cut: another, in which the card is formatted again (and which
    boots again after the format), before the healthy boot."""
    if not cp.format_cut:
        return
    import chaos_states  # (its module reads this one's plans)
    chaos_states.settle_again(p, state)


# ---- the cards in the slots, from the plan's lines -------------------------------------------------
def _card_state(words, was):
    """(locked, small, blank) of a card put in with the options WORDS; WAS: the slot's card before
    (a plain insert is the same card: its switch turned off, its size and file system as they were)."""
    if not words:
        return (False,) + tuple(was[1:])
    small = any(w.startswith("capacity_kb=") and int(w.split("=")[1]) < 3000000 for w in words)
    return "wp" in words, small, "blank" in words


def cards_at(plan, boot):
    """The slots holding a card the recorder may use at BOOT's start, by the plan's lines: the
    set-up's cards, then every card switch played before that boot's boot line (the lines between
    two boots belong to the next one). The recorder judges slot 0's lock switch and size only: in
    slot 1 any card is one it takes."""
    present, kind = {0: False, 1: False}, {0: (False, False, False), 1: (False, False, False)}
    for text, b, _ in plan.lines:
        if b > boot or (b == boot and text == "boot"):
            break
        words = text.split()
        if words[:1] == ["card"] and len(words) >= 3:
            slot = int(words[1])
            present[slot] = words[2] == "present"
            kind[slot] = _card_state(words[3:], kind[slot])
        elif words[:1] == ["card_switch"] and len(words) >= 3 and boot > 1:
            slot = int(words[1])
            if words[2] == "pull":
                present[slot] = False
            elif words[2] == "insert":
                present[slot] = True
                kind[slot] = _card_state(words[3:], kind[slot])
    return [s for s in (0, 1) if present[s] and not (s == 0 and any(kind[s]))]


def card_slots(plan):
    """The slots that held a card in any boot of the plan: the plan's cards, and slot 1 where a
    card went into it (for a boot, or to stay)."""
    slots = set(range(plan.cards))
    for text, _, _ in plan.lines:
        words = text.split()
        if (words[:2] == ["card_switch", "1"] and words[2:3] == ["insert"]) or words[:3] == ["card", "1", "present"]:
            slots.add(1)
    return sorted(slots)


# ---- the checks -----------------------------------------------------------------------------------
def chaos_of(ev):
    """The runs' package (sim/chaos/), whose Evidence EV is."""
    return sys.modules[type(ev).__module__.rpartition(".")[0] or type(ev).__module__]


def strip(text):
    return ANSI.sub("", text)


def unused_window(plan):
    """(boot, the pull's line, the window's end mark's line) of the unused card, or None."""
    pull = next((n for n, (t, _, tag) in enumerate(plan.lines, 1)
                 if tag == ("unused", 0) and t == "card_switch 0 pull"), None)
    end = next((n for n, (t, _, _) in enumerate(plan.lines, 1) if t.endswith(".mark uend")), None)
    if pull is None or end is None:
        return None
    return plan.lines[pull - 1][1], pull, end


def check_unused_pull(ev):
    """The pull of slot 0's card that the recorder does not use (locked or too small) while it
    records on slot 1: the boot does not end for it, it is not taken for a card in use leaving,
    recording goes on within the bound, and the panic key pressed after it is recorded on slot 1
    (in its event recordings where the record mode makes them)."""
    c = chaos_of(ev)
    window = unused_window(ev.plan)
    if window is None:
        return []
    boot, pull, end = window
    if boot > len(ev.outs):
        return []  # (fewer boots ran: the ends check says why)
    mine = [n for n, (b, _) in ev.plan.line_info().items() if b == boot]
    if any(n in ev.skipped for n in mine if n < pull) or any(
            info[1] and info[1][0] == "remote" for n, info in ev.plan.line_info().items() if n in mine and n < pull):
        return []  # the boot ended before the window, or a remote command before it may end it
    kind = c.end_kind(ev, boot)
    # Judged from the pull (its mark right before it; a plan made before it had one: the key's).
    start = "upull" if any(t.endswith(".mark upull") for t, _, _ in ev.plan.lines) else "unused"
    played = not any(pull <= n <= end for n in ev.skipped) and all(
        ev.s.mark_out.get(m, [0])[0] == boot for m in MARKS if m != "upull" or start == "upull")
    if not played:
        if "power cut" in kind or "killed" in kind:
            return []  # a cut armed for the boot came first
        return [("unused", "boot %d ended (%s) in the window after the pull of slot 0's card it does not use" % (
            boot, kind))]
    raw = ev.outs[boot - 1]
    stop = ev.s.mark_out["uend"][1]
    out = []
    if CARD_IN_USE_LEFT.search(strip(raw[:stop])):
        out.append("the pull of slot 0's card it does not use was taken for a card in use leaving "
                   "('Detect SD Card Changing')")
    # (The key's line looked for from the boot's start: a look notices its mark late, and the key
    # logs at its press; the window is the boot's first step, no key is pressed before it.)
    out += c.judge_recording(ev, start, "uend", "unused", strip(raw[:stop]), boot)
    te = ev.s.snapshots["unused"]
    folder = "media" if ev.plan.mode == 1 else "media/event"
    # Frames of the key's time after its press: ones from before the pull are no sign of it.
    times = c.video_times(ev, te, te + PANIC_HOLD_MS / 1000.0 + EVENT_POST + 2, slots=[1], folder=folder)
    for ch in c.panic_channels(ev.plan):
        if not times.get(ch):
            out.append("the panic key at %s: no frames of channel %d of its time in slot 1's %srecordings" % (
                c.clock(te), ch, "" if folder == "media" else "event "))
    return [("unused", "boot %d: %s" % (boot, x)) for x in out]


def foreign_slots(plan):
    """The slots that held another device's card."""
    slots = []
    for text, _, _ in plan.lines:
        if text.startswith("card 0 present") and "cid=" + FOREIGN_CID in text:
            slots.append(0)
        if text.startswith("host_file ") and "/mnt/mmc1/config/master.ini" in text:
            slots.append(1)
    return slots


def texts_sent(ev):
    """What the servers got: their logs and the SMTP store's mails, as (name, bytes)."""
    out = []
    if ev.server_log:
        out.append((os.path.basename(ev.server_log), read_bytes(ev.server_log)))
    if ev.smtp_store and os.path.isdir(ev.smtp_store):
        for name in sorted(os.listdir(ev.smtp_store)):
            out.append(("smtp/" + name, read_bytes(os.path.join(ev.smtp_store, name))))
    return out


def id_forms(text):
    """TEXT as a log or a file may hold it: UTF-8, UTF-16LE, or a body logged in hex."""
    raw = [text.encode(), text.encode("utf-16-le")]
    return tuple(raw + [r.hex().encode() for r in raw] + [r.hex().upper().encode() for r in raw])


def check_foreign(ev):
    """Another device's card: the other device's recorder ID and serial never reach the servers or
    this device's NAND (its device_info files are written, never read); the driver files, which no
    rule removes (a format keeps them), stay on the card; a vehicle ID installed from the card (its
    file removed) is in the NAND."""
    c = chaos_of(ev)
    slots = foreign_slots(ev.plan)
    if not slots:
        return []
    out = []
    nand = [("the NAND's device record", read_bytes(os.path.join(ev.root, "dev/mtd6.img")))]
    for top, _, files in os.walk(os.path.join(ev.root, "mnt/user0")):
        for name in files:
            path = os.path.join(top, name)
            nand.append((os.path.relpath(path, ev.root), read_bytes(path)))
    for where, data in texts_sent(ev) + nand:
        for what in (OTHER_DRID, OTHER_SERIAL):
            if any(form in data for form in id_forms(what)):
                out.append("%s holds the other device's %s" % (where, what))
    for slot in slots:
        if c.slot_out(ev.plan, slot):
            continue  # (the card is out of the device at the end)
        card = os.path.join(ev.root, "mnt/mmc%d" % slot)
        # A format whose boot a power cut ended, or in which the card refused calls, may lose what
        # it keeps (the kept items wait in /tmp, which a cut empties); the card it left unformatted
        # holds nothing for the next start's format to keep.
        lossy = [t for t, fslot, _, _, fboot in c.format_verdicts(ev) if fslot == slot and
                 ("power cut" in c.end_kind(ev, fboot) or
                  any(r["boot"] == fboot for r in ev.refusals.get(slot, [])))]
        if lossy:
            continue
        for rel in ("config/sdid.ini", "driver.inf"):
            if not os.path.exists(os.path.join(card, rel)):
                out.append("mnt/mmc%d/%s (the card holder's, on another device's card) is gone, and no rule "
                           "removes it" % (slot, rel))
        if not os.path.exists(os.path.join(card, "config/vehicleid.ini")) and \
                not any(form in read_bytes(os.path.join(ev.root, "mnt/user0/vehicleid.ini"))
                        for form in id_forms(OTHER_VEHICLE)):
            out.append("mnt/mmc%d/config/vehicleid.ini went from the card and its vehicle ID %s is not in the "
                       "NAND's vehicleid.ini" % (slot, OTHER_VEHICLE))
    return [("foreign", x) for x in out]


SD_COUNT = re.compile(r"SD Count:(\d+), P1 SD slot:\d+")
# A card in its slot refused or given up. (Not "SD_EXIST [NO]": a card the start does not find
# in a slot that holds one is the very fault the check is for.)
CARD_REFUSED = re.compile(r"MMC\[\d\]-(?!SD_EXIST)[^\n]*\[(?:FAIL|NO|LOCK)\]|left unused|given up|SD\d left its slot")


def check_second_card(ev):
    """A card that went into the empty slot 1 to stay: the healthy boot starts on every card in its
    slots (its start-up count), but one it logs refused or given up."""
    c = chaos_of(ev)
    stay = next((b for t, b, _ in ev.plan.lines if t == "card_switch 1 insert cid=" + STAY_CID), None)
    if stay is None or not c.healthy_reached(ev):
        return []
    boot = len(ev.outs)
    text = strip(ev.outs[boot - 1])
    m = SD_COUNT.search(text)
    want = len(cards_at(ev.plan, boot))
    if m is None or int(m.group(1)) >= want or CARD_REFUSED.search(text):
        return []
    return [("cards", "boot %d (the healthy one) started on %s card(s) of the %d in its slots (slot 1's went in in "
             "boot %d to stay), and logged none refused" % (boot, m.group(1), want, stay))]


CHECKS = [check_unused_pull, check_foreign, check_second_card]

"""The removals check (every recording removed by the overwrite under a limit, or by a format the
rules asked for) and the clean check (no flag, count or format of a card no call was refused on)."""

import os
import re
import time

import chaos_cards
from e2e_common import read_bytes

from .evidence import boot_at, clock, end_kind, fail_list
from .sampler import geometry, seq_of


REMOVAL_SLACK_K = 4096  # KB written between the recorder's look at the card and the removal
PASS_STEP = 5           # s: a normal recording removed this shortly before an event one was in its try


def log_limits(outs):
    """The overwrite's limits as the recorder logged them: (largest free-space limit, smallest
    media limit of a single card in mode 3, smallest count limits of normal and event files,
    smallest media share limits of normal and event files in mode 3)."""
    text = "\n".join(outs)
    free = [int(x) for x in re.findall(r"limit sizeK:(\d+)KB", text)]
    media = [int(x) for x in re.findall(r"media Limit sizeK (-?\d+)KB", text)]
    counts = re.findall(r"INIT MAX FILE COUNT, Normal (\d+), Event (\d+)", text)
    normal = min([int(a) for a, _ in counts if int(a) > 0] or [10 ** 9])
    event = min([int(b) for _, b in counts if int(b) > 0] or [10 ** 9])
    shares = re.findall(r"Normal Limit\[\d+%\] (-?\d+)KB, Event Limit\[\d+%\] (-?\d+)KB", text)
    share = {"normal": min([int(a) for a, _ in shares] or [10 ** 9]),
             "event": min([int(b) for _, b in shares] or [10 ** 9])}
    return (max(free) if free else 0), (min(media) if media else None), {"normal": normal, "event": event}, share


# s before and after the look that saw a format run within which its card's recordings go by it
# (the card is made anew at once; the looks are a quarter of a second apart on a quiet host).
FORMAT_SPAN = (3, 10)
FORMAT_ASKED = re.compile(r"SD format_mask = (\d+), format mode \d+ : (\w+) FORMAT")


# The recorder's own lines, at a start, of a card that is there but that it cannot write: mounted
# read-only, or not mounted at all (a blank card). It flags such a card corrupted and formats it,
# with no call refused on it.
CARD_THERE = r"mmc%d exist check \[1\]"
CARD_UNWRITABLE = r"MMC\[%d\]-MOUNT(?: RW)? :\s*\[NO\]"


def unwritable_logged(ev, slot, boot):
    """The line in which boot BOOT's start logged SLOT's card as there but unwritable, or None."""
    text = ev.outs[boot - 1] if 1 <= boot <= len(ev.outs) else ""
    m = re.search(CARD_UNWRITABLE % slot, text)
    return m.group(0) if m and re.search(CARD_THERE % slot, text[:m.start()]) else None


def format_verdicts(ev):
    """Each format the sampler saw as (t, slot, mkdosfs line, None when the rules asked for it,
    else why not, the boot that ran it). The recorder formats at a start only, and logs what asked: a remote format
    command taken in an earlier boot, the automatic format of a model that has it for a card
    counted failing (a fault injected on it before that start), or the format key (no step
    presses it). Each request logged formats once, and what asked is used up by the format it
    asked for: a later format of the card needs a new command, or the card failing again since."""
    out = []
    used = {}
    done = {}  # slot: (t, boot) of its last format the rules asked for that ran to its end
    cut_short = set()  # slots whose last format the power cut in its run (sim/power_cut.log: "run")
    run_cut = run_cut_boots(ev)

    def asked_in(boot, slot):
        text = ev.outs[boot - 1] if 1 <= boot <= len(ev.outs) else ""
        return [kind for mask, kind in FORMAT_ASKED.findall(text) if slot >= 0 and int(mask) & (1 << slot)]

    for t, line in ev.s.formats:
        m = re.search(r"mmcblk(\d)", line)
        slot = int(m.group(1)) if m else -1
        boot = boot_at(ev, t)
        if boot - 1 in run_cut and used.get(boot - 1, 0) < len(asked_in(boot - 1, slot)):
            # The format the power cut in its run, seen by the looks only as the next boot began.
            boot -= 1
        asked = asked_in(boot, slot)
        n = used.get(boot, 0)
        used[boot] = n + 1
        since_t, since_boot = done.get(slot, (None, 0))
        earlier = [tag for _, b, tag in ev.plan.lines if since_boot <= b < boot and tag]
        again = " since its format in boot %d" % since_boot if since_boot else ""
        if n >= len(asked):
            why = "boot %d logs %s" % (boot, "no format request" if not asked else
                                       "%d format request(s), this is one more" % len(asked))
        elif asked[n] == "REMOTE" and ("remote", "MEDIAFORMAT") not in earlier:
            why = "a remote format in boot %d, and no remote command asked for one%s" % (boot, again)
        elif asked[n] == "AUTO" and not ev.plan.m.get("autoformat"):
            why = "an automatic format in boot %d on a model without it" % boot
        elif asked[n] == "AUTO" and slot in cut_short:
            why = None  # the card a cut format left unformatted, formatted at the next start
        elif asked[n] == "AUTO" and unwritable_logged(ev, slot, boot):
            why = None  # a card its start found read-only or with nothing to mount
        elif asked[n] == "AUTO" and not ev.refused_before(slot, t=t):
            why = "an automatic format in boot %d of a card the fault layer refused no call on" % boot
        elif asked[n] == "AUTO" and since_t is not None and \
                not any(since_t < r["t"] <= t for r in ev.refusals.get(slot, [])):
            why = "an automatic format in boot %d of a card the fault layer refused no call on%s" % (boot, again)
        elif asked[n] not in ("REMOTE", "AUTO"):
            why = "a %s format in boot %d, and no step asked for one" % (asked[n].lower(), boot)
        else:
            why = None
        kind = end_kind(ev, boot)
        if why is None and "power cut" not in kind and "killed" not in kind:
            done[slot] = (t, boot)  # (one cut short may be made again at the next start)
        if boot in run_cut:
            cut_short.add(slot)
        elif why is None:
            cut_short.discard(slot)
        out.append((t, slot, line, why, boot))
    return out


def run_cut_boots(ev):
    """The boots whose power cut fell in a program the recorder ran (a format)."""
    from board_sim import run_cut_boots as cut_boots
    return cut_boots(ev.root, ev.ends)


def removal_verdict(r, limits, logged, formats, refused):
    """None when a removal is one the rules allow, else why not. R: the sampler's removal;
    LOGGED: the board paths the recorder logged as removed; FORMATS: the mkdosfs runs (t, line)
    the rules asked for; REFUSED: the fault layer refused calls on that very file in its boot."""
    free_limit, media_limit, counts, share = limits
    board = "/" + r["rel"]
    # (Only one there before it ran: a recording first seen after the format is none of its.)
    if any(-FORMAT_SPAN[0] <= r["t"] - t <= FORMAT_SPAN[1] and ("mmcblk%d" % r["slot"]) in line and
           (r.get("first") is None or r["first"] <= t + 1) for t, line in formats):
        return None  # a format asked for: what the card held goes as it runs
    if refused and r["size"] < (1 << 20):
        return None  # a recording whose first writes failed, dropped
    if r["kind"] == "ecall":
        return "an e-call recording removed, and no format asked for its card"  # the overwrite leaves them
    if board not in logged:
        return "removed with no removal logged by the recorder and no format"
    if r["free_kb"] < free_limit + REMOVAL_SLACK_K:
        return None
    # Mode 3 on one card: a try removes a normal recording, then an event one, each only while
    # its kind is over its share (when logged), and measures the media again only after both:
    # the normal ones of the try count for the event one (RECENT_KB).
    kind_share = share.get(r["kind"], 10 ** 9)
    over_share = kind_share >= 10 ** 9 or r.get("kind_kb", 0) > kind_share - REMOVAL_SLACK_K
    if media_limit is not None and over_share and \
            r["media_kb"] + r.get("recent_kb", 0) > media_limit - REMOVAL_SLACK_K:
        return None
    if r["count"] > counts.get(r["kind"], 10 ** 9):
        return None
    return "removed while %d KB were free (limit %d KB), %d %s files, %d KB of media%s" % (
        r["free_kb"], free_limit, r["count"], r["kind"], r["media_kb"],
        (" (media limit %d KB)" % media_limit) if media_limit is not None else "")


def burst_order(mode, cards):
    """The order in which the overwrite takes the kinds on a card whose space is short (a count
    over its limit alone takes its own kind only): events first in record modes 1 and 4, normal
    ones first in mode 2. None in mode 3: on one card each try takes a normal recording and an
    event one, each while its kind is over its share, and measures the media again only at the
    next try, so a removal is owed only the room its own kind freed earlier (the try's other
    removal is added back as recent_kb); on two cards the order is the card's priority's, which
    the looks do not know."""
    if mode in (1, 4):
        return ["event", "normal", "ecall"]
    if mode == 2:
        return ["normal", "event", "ecall"]
    return None


def credited(removals, mode, cards, cluster_of):
    """The sampler's removals, each burst (gone between the same two looks on a card) in the
    overwrite's order, each with the card as it was when it went: the free space and media with
    the room the burst's earlier removals freed (of its kind only where the order is not known),
    its kind's media and count less its kind's earlier ones. A removal booked before the looks
    kept the look (free_kb, media_kb, kind_kb, count: credited within its kind) is read back."""
    order = burst_order(mode, cards)
    bursts = {}
    for r in removals:
        bursts.setdefault((r["t"], r["slot"]), []).append(r)
    out = []
    for (_, slot), burst in bursts.items():
        if "look_free_kb" not in burst[0] and "free_kb" in burst[0]:
            # Booked with the room its own kind's earlier ones freed: the first of each kind
            # holds the look.
            cluster = cluster_of(slot)
            first = {}
            for r in burst:
                first.setdefault(r["kind"], r)
            burst = [dict(r, look_free_kb=first[r["kind"]]["free_kb"], look_media_kb=first[r["kind"]]["media_kb"],
                          look_kind_kb=first[r["kind"]].get("kind_kb", 0), look_count=first[r["kind"]]["count"],
                          freed_kb=(r["size"] + cluster - 1) // cluster * cluster // 1024) for r in burst]
        if "look_free_kb" not in burst[0]:
            out += burst  # (judged as booked)
            continue
        rank = {k: i for i, k in enumerate(order or [])}
        burst = sorted(burst, key=lambda r: (rank.get(r["kind"], len(rank)), r["kind"], seq_of(r["rel"]), r["rel"]))
        for i, r in enumerate(burst):
            earlier = burst[:i]
            mine = [q for q in earlier if q["kind"] == r["kind"]]
            room = [q for q in earlier if order is not None or q["kind"] == r["kind"]]
            media = [q for q in room if q["kind"] in ("normal", "event")]
            out.append(dict(r, free_kb=r["look_free_kb"] + sum(q["freed_kb"] for q in room),
                            media_kb=r["look_media_kb"] - sum(q["freed_kb"] for q in media),
                            kind_kb=r["look_kind_kb"] - sum(q["freed_kb"] for q in mine),
                            count=r["look_count"] - len(mine)))
    return out


def check_removals(ev):
    """Every recording removed went by the overwrite while a limit was exceeded, or by a format
    the rules asked for; a format nothing asked for fails by itself (it removes every recording)."""
    out = []
    asked = []
    for t, _, line, why, _ in format_verdicts(ev):
        if why:
            out.append("%s (at %s): a format nothing asked for: %s" % (
                line, time.strftime("%H:%M:%S", time.localtime(t)), why))
        else:
            asked.append((t, line))

    def removed_in(boot):
        text = ev.outs[boot - 1] if 1 <= boot <= len(ev.outs) else ""
        return set(re.findall(r"removed: (/mnt/mmc\d/\S+)", text))

    booked = []
    for r in credited(ev.s.removals, ev.plan.mode, ev.plan.cards, lambda slot: geometry(ev.root, slot)["cluster"]):
        cut = r.get("cut_kb", 0)
        if cut and "/" + r["rel"] in removed_in(r.get("cut_boot", 0)):
            # Cut by the removal its boot logged: the card as it was before the cuts.
            r = dict(r, size=r["size"] + cut * 1024, free_kb=r["free_kb"] - cut, media_kb=r["media_kb"] + cut,
                     kind_kb=r.get("kind_kb", 0) + cut)
        booked.append(r)
    for i, r in enumerate(booked):
        # The limits and removals the recorder logged in the boot that ran then, or the one
        # before (a removal at a boot's very end can be seen as the next one starts).
        boot = boot_at(ev, r["t"])
        # (Its boot's, or the one before for a removal seen just as the next boot began: not the
        # more lenient of two boots' limits for any removal.)
        boots = (boot, boot - 1) if r["t"] - ev.s.boot_start.get(boot, 0) < 5 else (boot,)
        texts = [ev.outs[b - 1] for b in boots if 1 <= b <= len(ev.outs)]
        logged = set().union(*(removed_in(b) for b in boots))
        # An event recording goes in the same try as the normal ones since the last event one.
        recent = 0
        if r["kind"] == "event":
            for q in reversed(booked[:i]):
                if q["slot"] != r["slot"] or q["t"] > r["t"]:
                    continue  # (one gone in the same burst, earlier in it, counts)
                if q["kind"] == "event" or r["t"] - q["t"] > PASS_STEP:
                    break
                recent += q["size"] // 1024
        # Its own calls: the recording's or its index's (a creation refused half-way removes both).
        stem = "/" + os.path.splitext(r["rel"])[0]
        own = any(x["path"] in (stem + ".mdt", stem + ".mdx") and x["boot"] in boots
                  for x in ev.refusals[r["slot"]])
        why = removal_verdict(dict(r, recent_kb=recent, first=ev.s.first_seen.get(r["rel"])), log_limits(texts),
                              logged, asked, own)
        if why and (never_durable(ev, r) or left_with_card(ev, r, booked)):
            continue
        if why:
            out.append("%s (at %s): %s" % (r["rel"], time.strftime("%H:%M:%S", time.localtime(r["t"])), why))
    return fail_list("removals", out)


CARD_LINE = re.compile(r"card(?:_switch)? (\d) (present|insert)\b(.*)$")


def cards_left(ev, slot):
    """The identities (CIDs) of the cards the plan took out of SLOT for another card (one of
    another CID, or a blank one): board-sim keeps each one's files under sim/card/cards/CID and
    brings them back with it."""
    from board_sim import default_cid
    now, left = None, []
    for text, _, _ in ev.plan.lines:
        m = CARD_LINE.match(text)
        if not m or int(m.group(1)) != slot:
            continue
        opts = m.group(3).split()
        cid = next((o[4:].lower() for o in opts if o.startswith("cid=")), None) or now or default_cid(slot)
        if now is not None and (cid != now or "blank" in opts):
            left.append(now)
        now = cid
    return left


def left_with_card(ev, r, booked):
    """Whether the recording of the removal R left the slot with its card, when the plan put
    another card in: a card that left holds it still (under sim/card/cards/CID), or it came back
    with its card (in a slot at the end, or booked as gone again later among the removals BOOKED)."""
    left = cards_left(ev, r["slot"])
    if not left:
        return False
    on_card = r["rel"].split("/", 2)[2]  # (the path under mnt/mmcN)
    if any(os.path.exists(os.path.join(ev.root, "sim/card/cards", cid, on_card)) for cid in left):
        return True
    from board_sim import card_cid
    back = [slot for slot in (0, 1) if card_cid(ev.root, slot).lower() in left]
    return any(os.path.exists(os.path.join(ev.root, "mnt/mmc%d" % slot, on_card)) for slot in back) or \
        any(q["rel"].split("/", 2)[2] == on_card and q["slot"] in back and q["t"] > r["t"] for q in booked)


def never_durable(ev, r):
    """Whether the removal R is the power cut's taking back of a recording made on a card that
    kept nothing (a "lose" fault: its syncs are thrown away too): made in a boot that a power cut
    ended while the card lost its writes, gone once that boot was over, before the next began."""
    first = ev.s.first_seen.get(r["rel"])
    if first is None:
        return False
    boot = boot_at(ev, first)
    start, end = ev.boot_span(boot)
    if "power cut" not in end_kind(ev, boot) or not end - 1 <= r["t"] <= ev.s.boot_start.get(boot + 1, end + 5) + 1:
        return False
    carried, lost = None, False
    for t, b, _ in ev.plan.lines:
        m = re.match(r"card_fault %d (.*)$" % r["slot"], t)
        if not m or b > boot:
            continue
        if b < boot:
            carried = m.group(1)  # what the boot began with
        elif m.group(1) == "lose":
            lost = True
    return lost or carried == "lose"


# s from a refused call to the corrupted-card flag it brings: the recorder confirms a write
# failure a second after it and flags the card in the same pass, on a busy host a while later.
FLAG_AFTER_REFUSAL = 60


def check_clean(ev):
    """A card gets a corrupted flag, a write-failure count or a format (but the one a remote
    command asked for) only after the fault layer refused a call on it (sim/card/mmcN.refused):
    a stall, a lost write, a fill that never bites or the phone's hand-over is no failing card.
    The flag needs a refusal shortly before it (FLAG_AFTER_REFUSAL), the count one of its own
    boot before its line: a refusal boots or minutes earlier is no failure counted now."""
    out = []
    formats = format_verdicts(ev)
    for slot in chaos_cards.card_slots(ev.plan):  # (a card put into slot 1 in a later boot too)
        flag = os.path.exists(os.path.join(ev.root, "mnt/user0/corrupted_sd%d" % slot))
        if slot in ev.s.flags or flag:
            t = ev.s.flag_seen.get(slot, float("inf"))
            # (A format the power cut in its run leaves the card unformatted: the next start finds
            # it so, flags it and formats it.)
            cut_format = any(fslot == slot and fboot in run_cut_boots(ev) and ft <= t
                             for ft, fslot, _, _, fboot in formats)
            # (One the looks never saw, there at the end: any refusal before the end.)
            near = ev.refused_before(slot, t=t) if t == float("inf") else \
                ev.refused_shortly_before(slot, t, FLAG_AFTER_REFUSAL)
            # (A card the flag's start found unwritable: the recorder's reason, no refusal.)
            unwritable = any(unwritable_logged(ev, slot, b) for b in (
                range(1, len(ev.outs) + 1) if t == float("inf") else (boot_at(ev, t),)))
            if not near and not cut_format and not unwritable:
                out.append("card %d: a corrupted-card flag (/mnt/user0/corrupted_sd%d, seen %s) with no call on "
                           "it refused in the %d s before" % (slot, slot, clock(t) if t != float("inf") else
                                                               "at the end", FLAG_AFTER_REFUSAL))
        for boot in range(1, len(ev.outs) + 1):
            raw = read_bytes(ev.log_path(boot))
            pattern = rb"Write Error Occure SD%d!|CorruptedSD\[%d\]. write failure counted" % (slot + 1, slot)
            for m in re.finditer(pattern, raw):
                end = raw.find(b"\n", m.end())
                if not ev.refused_in_boot_before(slot, boot, len(raw) if end < 0 else end + 1):
                    out.append("card %d: boot %d logs %r before any call on it was refused in that boot" % (
                        slot, boot, m.group(0).decode("utf-8", "replace")))
                    break
        for t, fslot, line, why, _ in formats:
            if fslot == slot and why and not ev.refused_before(slot, t=t):
                out.append("card %d: formatted (%s) before any call on it was refused: %s" % (slot, line, why))
    return fail_list("clean", out)

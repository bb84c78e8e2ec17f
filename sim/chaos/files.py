"""The files check: recordings, driving files and card logs read to their end, with its excuses."""

import os
import re
import time

import chaos_cards
from mdt_reader import MdtError, REC_END, read_drv_times, read_log_records, read_mdt

from .evidence import boot_at, clock, end_kind, fail_list


def excused_log(ev, slot, mtime, born=None):
    """A card log (appended by every boot) open while its card had a fault or was out, or at the
    end of a boot cut or killed, may end in a record that is not whole. It was open from when it
    was first seen; as long as the boot lasted, when it did not close."""
    born = mtime if born is None else born
    until = mtime
    for boot in range(1, len(ev.outs) + 1):
        start, end = ev.boot_span(boot)
        if start - 1 <= born <= end:
            until = max(until, end)
    if ev.s.troubled(slot, born, until):
        return True
    for boot in range(1, len(ev.outs) + 1):
        start, end = ev.boot_span(boot)
        kind = end_kind(ev, boot)
        if ("power cut" in kind or "killed" in kind) and start - 1 <= mtime <= end + 5:
            return True
    return False


ROLLOVER_NEAR = 2  # s: a recording closed this shortly before a cut whose successor began as shortly


def file_kind(rel):
    """A recording's or card drive file's kind on its card: (slot, normal, event, ecall or driving)."""
    parts = rel.split(os.sep)
    slot = int(parts[1][len("mmc"):])
    if parts[2] == "driving":
        return slot, "driving"
    return slot, "ecall" if parts[2] == "ecall" else parts[3]


def open_at_cuts(ev, files):
    """The recordings and card drive files open when a power cut or a kill ended their boot: of
    FILES ({rel: (first sighting or None, mtime)}) the newest of each card and kind made by that
    boot's end (one the looks never saw: made in its last instant), and the one before it where
    that one began right at the cut and it was written right up to it (a rollover the cut fell in)."""
    out = set()
    for boot in range(1, len(ev.outs) + 1):
        kind = end_kind(ev, boot)
        if "power cut" not in kind and "killed" not in kind:
            continue
        start, end = ev.boot_span(boot)
        mine = {}
        for rel, (first, mtime) in files.items():
            seen = first if first is not None else mtime
            if seen <= end + 1 and mtime >= start - 1:
                mine.setdefault(file_kind(rel), []).append((seen, rel, mtime))
        for group in mine.values():
            group.sort()
            out.add(group[-1][1])
            if len(group) > 1 and end - group[-1][0] <= ROLLOVER_NEAR and end - group[-2][2] <= ROLLOVER_NEAR:
                out.add(group[-2][1])
    return out


def excused(ev, slot, rel, mtime, born, at_cuts):
    """A recording or card drive file may end in a record that is not whole (or hold what a lost
    write left) only where the run recorded why: it was the one open (of its card and kind) when a
    power cut or a kill ended its boot (AT_CUTS), the fault layer refused a call of its own (or of
    its index), or it was open while its card lost its writes."""
    if rel in at_cuts:
        return True
    stem = "/" + os.path.splitext(rel)[0]
    if any(r["path"] in ("/" + rel, stem + ".mdx") for r in ev.refusals.get(slot, [])):
        return True
    return ev.s.lost_writes(slot, mtime if born is None else born, mtime)


def stand_in(st):
    """An earlier run's recording as board-sim's prefill makes it: a sparse file, never read."""
    return st.st_size >= (64 << 10) and st.st_blocks * 512 < st.st_size // 8


def check_files(ev):
    """Recordings, driving files and the cards' logs read to their end (their end record for a
    recording); one written through a fault, a cut or a kill to its last whole record: a
    recording or drive file only where excused() finds why, a log where its card had a fault or
    a cut or kill ended a boot it was written in."""
    out = []
    named = card_files_named(ev.root)
    at_cuts = open_at_cuts(ev, {rel: (ev.s.first_seen.get(rel), os.stat(os.path.join(ev.root, rel)).st_mtime)
                                for rel in named})
    for slot in (0, 1):
        card = os.path.join(ev.root, "mnt/mmc%d" % slot)
        for top, _, files in os.walk(card):
            for name in sorted(files):
                path = os.path.join(top, name)
                rel = os.path.relpath(path, ev.root)
                st = os.stat(path)
                if stand_in(st):
                    continue
                born = ev.s.first_seen.get(rel)
                ok_torn = excused(ev, slot, rel, st.st_mtime, born, at_cuts) if rel in named else \
                    excused_log(ev, slot, st.st_mtime, born)
                try:
                    if name.endswith(".mdt") and ("/media/" in "/" + rel or "/ecall/" in "/" + rel):
                        _, records = read_mdt(path, torn_ok=ok_torn, to_end=True)
                        if not ok_torn and (not records or records[-1].rtype != REC_END):
                            out.append("%s: no end record (%d records), written at %s by no cut, kill or fault" % (
                                rel, len(records), time.strftime("%H:%M:%S", time.localtime(st.st_mtime))))
                    elif name.endswith(".drv") and "/driving/" in "/" + rel:
                        read_drv_times(path)
                    elif name in ("system.log", "error.log") and rel.endswith("/log/" + name):
                        read_log_records(path, strict=True)
                except MdtError as e:
                    if not ok_torn:
                        out.append("%s: %s" % (rel, str(e).replace(path, "").strip(": ")))
    return fail_list("files", out)


# The names the recorder gives its files: a recording "NNNNNNNNNN_YYYYMMDD_HHMMSS_DDD.mdt", a
# card drive file "NNNNNNNNNN_YYYYMMDD_HHMMSS.drv": its kind's sequence number (1 or more: the
# start counts on from the highest on the cards), its first second (and its number in that second).
REC_NAME = re.compile(r"(\d{10})_\d{8}_\d{6}_\d{3}\.mdt$")
DRV_NAME = re.compile(r"(\d{10})_\d{8}_\d{6}\.drv$")
NAME_ORDER_GAP = 2  # s between two first sightings for their order to count (a look lists several at once)


def card_files_named(root):
    """{rel: (kind, its name's match or None)} of the recordings and card drive files on the cards."""
    found = {}
    for slot in (0, 1):
        card = os.path.join(root, "mnt/mmc%d" % slot)
        for top, _, names in os.walk(card):
            for name in names:
                rel = os.path.relpath(os.path.join(top, name), root)
                parts = rel.split(os.sep)
                if name.endswith(".mdt") and parts[2] in ("media", "ecall"):
                    kind = "ecall" if parts[2] == "ecall" else "/".join(parts[2:4])
                    found[rel] = (kind, REC_NAME.fullmatch(name))
                elif name.endswith(".drv") and parts[2] == "driving":
                    found[rel] = ("driving", DRV_NAME.fullmatch(name))
    return found


def check_names(ev):
    """The recorder's names of its recordings and card drive files: each well formed with a
    sequence number of 1 or more, and, within a boot, each kind's numbers rising in the order the
    looks first saw the files (one counter a kind, across both cards). Left out of the order: what
    was there at the run's first look (an earlier run's, the prefill's) and the cards of another
    device (numbered by it)."""
    out = []
    foreign = set(chaos_cards.foreign_slots(ev.plan))
    starts = sorted(ev.s.boot_start.items())
    by_boot = {}
    for rel, (kind, m) in sorted(card_files_named(ev.root).items()):
        st = os.stat(os.path.join(ev.root, rel))
        if stand_in(st):
            continue
        if m is None or int(m.group(1)) < 1:
            out.append("%s: named with no sequence number of 1 or more" % rel)
            continue
        first = ev.s.first_seen.get(rel)
        if first is None or int(rel.split(os.sep)[1][len("mmc"):]) in foreign or not starts or \
                first <= starts[0][1] + 1:
            continue
        boot = boot_at(ev, first)
        nxt = ev.s.boot_start.get(boot + 1, float("inf"))
        if first - ev.s.boot_start.get(boot, first) < 1 or nxt - first < NAME_ORDER_GAP:
            continue  # (seen at a boot's edge: made by either)
        by_boot.setdefault((boot, kind), []).append((first, int(m.group(1)), rel))
    for (boot, kind), files in sorted(by_boot.items()):
        files.sort()
        for i, (t, seq, rel) in enumerate(files):
            earlier = [(s, r) for u, s, r in files[:i] if t - u >= NAME_ORDER_GAP]
            top = max(earlier, default=None)
            if top and seq <= top[0]:
                out.append("%s (first seen %s) is numbered %d, not above %s seen before it in boot %d" % (
                    rel, clock(t), seq, top[1], boot))
                break
    return fail_list("names", out)

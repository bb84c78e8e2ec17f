"""The delivery check: what the looks saw queued on a card reaches the test server, or went by what
the run recorded (its excuses: drops, formats, cuts, the work move)."""

import json
import os
import re
import time

import chaos_mail
from e2e_common import read_text

from .evidence import boot_at, clock, end_kind, fail_list, server_entries
from .plan import DELIVERY_BOUND, server_name
from .recording import healthy_reached
from .removals import format_verdicts
from .sampler import queued


# What a queued file becomes on the wire. The work files are named by the local time of their
# event or first record ("YYYYMMDD_HHMMSS", "_N" added for a second seen twice): the v4 service
# sends an event clip with that time as its event time and a drive batch under its file name; the
# fleet service sends an event file with that time as its event time and a drive batch as records
# from that second on (with interval 2 only the odd seconds). An outbox mail is named
# "NNNN_<unique>.eml" and sent with the Message-ID "<unique@...>".
STAMP = re.compile(r"(\d{8}_\d{6})")


def queue_key(service, name):
    """(kind, identity) of a queued file, as arrivals() names what came to the server."""
    leaf = os.path.basename(name)
    if service == "tramo":
        m = re.match(r"\d+_([^.]+)\.eml$", leaf)
        return ("mail", m.group(1)) if m else ("sms" if leaf.endswith(".sms") else "other", leaf)
    m = STAMP.match(leaf)
    if leaf.endswith((".event", ".mdt")):
        return "event", m.group(1) if m else leaf
    if leaf.endswith(".drv"):
        return "drv", leaf if service == "zlx4" else (m.group(1) if m else leaf)
    return "other", leaf


def local_stamp(t, gmt_offset_min):
    return time.strftime("%Y%m%d_%H%M%S", time.gmtime(t + gmt_offset_min * 60))


def field_stamp(d):
    """"YYYYMMDD_HHMMSS" of a decoded date-time record."""
    try:
        return "%04d%02d%02d_%02d%02d%02d" % (d["year"], d["month"], d["day"], d["hour"], d["minute"], d["second"])
    except (KeyError, TypeError):
        return "?"


def arrivals(ev):
    """What reached the test server and was taken (answered 200 or 202, or stored) and decoded (no
    "chain_error" or "errors" of the server's on it): dicts of kind,
    keys (the identities it may carry, first the one it names), at (host time, None when the log
    does not tell), index (its line in the server's log) and what (the call or the stored file)."""
    out = []
    if ev.plan.service == "tramo":
        store = ev.smtp_store
        for name in sorted(os.listdir(store)) if store and os.path.isdir(store) else []:
            if not name.endswith(".json"):
                continue
            path = os.path.join(store, name)
            data = json.loads(read_text(path) or "{}").get("data", "")
            m = re.search(r"^Message-ID:\s*<([^@>]+)", data, re.M | re.I)
            out.append({"kind": "mail", "keys": [m.group(1) if m else name], "at": os.path.getmtime(path),
                        "index": None, "what": name})
        return out
    if not ev.server_log:
        return out
    for i, e in enumerate(server_entries(ev.server_log)):
        # (A call the server flagged as not decoding brought nothing usable: no arrival.)
        if e.get("cut") or int(e.get("status", 200)) not in (200, 202) or e.get("chain_error") or e.get("errors"):
            continue
        path, d = e.get("path", ""), e.get("decoded") or {}
        keys = None
        if path == "/UploadEvent":
            kind, keys = "event", [field_stamp(d.get("event_time"))]
        elif path == "/UploadDriveData":
            kind, keys = "drv", [d.get("file_name", "?")]
        elif path == "/api/uploadEvent":
            kind, keys = "event", [field_stamp((d.get("event_data") or {}).get("event_time"))]
        elif path == "/api/uploadDriveData":
            times = [r["time"] for r in e.get("drive_chain") or [] if "time" in r]
            offset = ((d.get("common") or {}).get("local_time") or {}).get("gmt_offset", 0)
            kind, keys = "drv", [local_stamp(min(times), offset), local_stamp(min(times) - 1, offset)] if times \
                else ["?"]
            # Each second it carries, by its local stamp: a card drive file sent from the middle
            # carries the seconds of the batches it stood for.
            seconds = {local_stamp(t, offset) for t in times}
        if keys:
            out.append({"kind": kind, "keys": keys, "at": e.get("at"), "index": i, "what": e.get("call") or path,
                        "seconds": seconds if path == "/api/uploadDriveData" else set()})
    return out


# The network programs' own drops of queued work, each logged with the file's name: the work or
# outbox folder over its count or size, a mail the server refused for good or that failed its
# tries, a drive batch without its head or an event file without its time (a fault of its card
# left it so: unusable). A bound's drop stands only where the looks of its boot listed the
# folder over the bound (its files, its 512-byte blocks), a drop after N failures only with N
# failed tries of that file logged by the program and N failed calls the relay logged (refused,
# cut or reset) while the file waited, before the drop: the runs queue a few dozen small files
# against the bounds, and the healthy server refuses nothing.
QUEUE_BOUND = {"count": 250, "size": 204800}  # the network programs' work and outbox folders
QUEUE_BOUND_SEEN = 0.9  # the share of a bound a look must have listed (a look can miss the last file)
DROPPED = (r"unlink \S*%s by over (count|size)", r"\S*%s moved to the trash after (\d+) failures( \(no final reply)?",
           r"Must be DRVHEADER: \S*%s skipped", r"\S*%s holds no event time \(\d+ bytes\), dropped")
# A try of a mail or SMS, and one that failed and was counted (a try that ended without the
# server's final reply is counted across starts, a stop's too: its tries are counted then).
TRIED = r"transfer (?:email|SMS) \S*/%s$"
TRY_FAILED = r"Upload fail \S*/%s$"
RELAY_FAILED = re.compile(r"^(\d\d):(\d\d):(\d\d) (?:REFUSE id=\d+|CLOSE id=\d+ up=\d+ down=\d+ "
                          r"\((?!end\)|relay stopped\)))", re.M)


# The relay's own breaks: a call it refused, or one it closed for a cut (not a reset by either end).
RELAY_BROKE = re.compile(r"^(\d\d):(\d\d):(\d\d) (?:REFUSE id=\d+|CLOSE id=\d+ up=\d+ down=\d+ \(cut\))", re.M)


def relay_failures(root, service, near, pattern=RELAY_FAILED):
    """The host times of the calls the service's relay logged as failed: refused while cut, or
    closed by a cut or a reset (PATTERN RELAY_BROKE: the relay's own breaks only). (Its stamps are
    the host's time of day: each is taken on the day that puts it nearest host time NEAR.)"""
    if service == "none":
        return []
    out = []
    day = time.localtime(near)
    for m in pattern.finditer(read_text(os.path.join(root, "sim/relay_%s.log" % server_name(service)))):
        t = time.mktime((day.tm_year, day.tm_mon, day.tm_mday, int(m.group(1)), int(m.group(2)), int(m.group(3)),
                         0, 0, -1))
        out.append(t + 86400 * round((near - t) / 86400))
    return out


def dropped_unsent(log, name, peak=None, failed=None, earlier="", damaged=None):
    """The line of the network program's log that drops NAME unsent, or None. (A mail dropped for
    no recipient or its size is named by the line before, that took it up.) PEAK: [files, blocks]
    the looks of that boot listed at most in a queue folder; FAILED: the relay's failed calls
    while the file waited, before its drop (None: neither is judged); EARLIER: the program's log
    of the boots before this one since the file was first seen (its earlier tries); DAMAGED:
    whether a cut, a kill or a fault of its card could have left the file torn or empty (False:
    a drop as unusable stands not; None: not judged)."""
    log = re.sub(r"\x1b\[[0-9;]*m", "", log)
    leaf = re.escape(os.path.basename(name))
    for i, pattern in enumerate(DROPPED):
        if i in (2, 3) and damaged is False:
            continue  # the program writes its files whole: only a cut or a card's fault spoils one
        for m in re.finditer(pattern % leaf, log, re.M):
            if i == 0 and peak is not None:
                seen = peak[0] if m.group(1) == "count" else peak[1]
                if seen < QUEUE_BOUND[m.group(1)] * QUEUE_BOUND_SEEN:
                    continue
            if i == 1 and failed is not None:
                before = earlier + "\n" + log[:m.start()]
                tries = len(re.findall((TRIED if m.group(2) else TRY_FAILED) % leaf, before, re.M))
                if min(tries, failed) < int(m.group(1)):
                    continue
            return m.group(0)
    lines = log.splitlines()
    for i, line in enumerate(lines):
        if re.search(r"transfer email \S*/%s$" % leaf, line):
            for nxt in lines[i + 1:i + 6]:
                if re.search(r"no rcpt|file size is large", nxt):
                    return line + " / " + nxt.strip()
                if "transfer " in nxt:
                    break
    return None


def unnamed(key):
    """An arrival with no time of its own (the epoch's, as a file a fault left empty would give):
    the network programs drop such a file with a line, so one arriving is a fault. Only a time
    read from the file's content can be lost so: a name the file is sent under (the v4 service's
    drive batches, the card's own drive files among them) is never one."""
    return re.fullmatch(r"\d{8}_\d{6}", key) is not None and int(key[:4]) < 2000


ARRIVAL_SLACK = 10  # seconds before the healthy mark an arrival may still be of work listed at it


def board_queue_path(name, service):
    """The board path of a queued file the looks name "mnt/mmcN/LEAF"."""
    slot, leaf = name.split("/")[1], os.path.basename(name)
    return "/mnt/%s/tmp/%s/%s" % (slot, "outbox" if service == "tramo" else "work", leaf)




def could_be_damaged(ev, name, first, last):
    """Whether the queued file NAME (seen from FIRST to LAST) may have been left torn or empty by
    what the run recorded: a boot it was seen in ended by a power cut or a kill, or its card had a
    fault or was out while it was seen (a refused call of its own counts as one)."""
    slot = int(name.split("/")[1][len("mmc"):])
    b0, b1 = boot_at(ev, first), boot_at(ev, last)
    if any("power cut" in end_kind(ev, b) or "killed" in end_kind(ev, b) for b in range(b0, b1 + 1)):
        return True
    leaf = "/" + os.path.basename(name)
    return ev.s.troubled(slot, first, last) or any(r["path"].endswith(leaf) for r in ev.refusals.get(slot, []))


def gone_by_record(ev, name, first, last, logs, failed_calls, asked):
    """Why a queued file gone from its card with no arrival went, by what the run recorded, or
    None: a drop the network program logged in a boot it was seen in (under its conditions: a drop
    as unusable only where a cut, a kill or a fault of its card may have spoiled it), or a format
    the rules asked for of its card after it was first seen. FAILED_CALLS: the host times of the
    relay's failed calls. (A clip a power cut fell right after the rename of is no excuse: its
    folder's flush is the program's to make before the name counts, and the clip must arrive.)"""
    b0, b1 = boot_at(ev, first), boot_at(ev, last)
    damaged = could_be_damaged(ev, name, first, last)
    # While it waited: from the look before its first sighting (a second less: the relay's stamps
    # are whole seconds) to the look after its last, where it was gone.
    looks = [t for t, _ in ev.s.growth]
    since = max((t for t in looks if t < first), default=first) - 1
    until = min((t for t in looks if t > last), default=last + 1)
    failed = sum(1 for t in failed_calls if since <= t <= until)
    for boot in range(b0, min(len(logs), b1 + 1) + 1):
        peak = ev.s.queue_peak.get(str(boot), {})
        # (A run kept before the looks noted each card's: the most of either.)
        peak = peak if isinstance(peak, list) else peak.get(name.split("/")[1][len("mmc"):], [0, 0])
        line = dropped_unsent(logs[boot - 1], name, peak, failed,
                              "\n".join(logs[b0 - 1:boot - 1]), damaged)
        if line:
            return line
    slot = int(name.split("/")[1][len("mmc"):])
    if any(s == slot and t >= first - 1 and boot_at(ev, t) <= b1 + 1 for t, s in asked):
        return "a format asked for"
    return None


MOVE_NEAR = 5  # s: between a moved file's last sighting on the old card and its copy's first on the new
WORK_MOVED = re.compile(r"network work: moving (?:up to )?\d+ queued files (?:\(\d+ bytes\) )?from card (\d) to card (\d)")
# The move's line of a file it leaves on the old card: one it could not read or copy, or one copied
# whole whose removal the old card refused (the copy on the new card is then the queued one).
LEFT_BY_MOVE = r"network work: %s (?:(?:cannot be read|not moved) .*; left on the old card|copied, but not removed " \
    r"from the old card)"


def moved_copy(ev, name, first, last, seen, logs):
    """The copy of a queued file that the work move made on the new primary card, or None: the
    copy then owes the arrival. The move logs its list ("moving N queued files ... from card F to
    card T") and copies each file, removing the original as soon as the copy is whole; it logs a
    file by name only when an earlier copy of it was there already ("... already moved; the old
    one removed"). So: a file of the same name on the card a move from the file's card went to,
    in a boot it was seen in (or the next one's start), first seen within MOVE_NEAR s of the
    original's last sighting, or named by that line."""
    slot, leaf = name.split("/")[1], os.path.basename(name)
    for boot in range(boot_at(ev, first), min(len(logs), boot_at(ev, last) + 1) + 1):
        for m in WORK_MOVED.finditer(logs[boot - 1]):
            other = "mnt/mmc%s/%s" % (m.group(2), leaf)
            if "mmc" + m.group(1) != slot or other not in seen:
                continue
            if abs(seen[other] - last) <= MOVE_NEAR or \
                    "network work: %s already moved; the old one removed" % board_queue_path(
                        other, ev.plan.service) in logs[boot - 1]:
                return other
    return None


def covering_drive_file(root, name):
    """The card drive file ("NNNNNNNNNN_YYYYMMDD_HHMMSS.drv", on either card) that holds the
    records of the v4 service's drive batch NAME (named by its first record's second): the last one
    begun at or before it. The service removes its unsent batches at its next boot-on and sends the
    card's drive files instead (as the fleet one does: its server names seconds, not files, and
    the check finds the batch's first second among those an upload carried)."""
    m = STAMP.match(os.path.basename(name))
    if not m:
        return None
    found = []
    for slot in (0, 1):
        for top, _, files in os.walk(os.path.join(root, "mnt/mmc%d/driving" % slot)):
            for f in files:
                fm = re.match(r"\d{10}_(\d{8}_\d{6})\.drv$", f)
                if fm and fm.group(1) <= m.group(1):
                    found.append((fm.group(1), f))
    return max(found)[1] if found else None


BATCH_CUT = "Live drv data create /tmp/network/work/%s\n"
BOOT_ON = "================= Boot On 1min ======================="
CARD_DRIVE_FILE = re.compile(r"Create File\[SD\]: (\S*/driving/\d{10}_\d{8}_\d{6}\.drv)")
CARD_DRIVE_INCOMPLETE = re.compile(r"driving file incomplete, not announced : (\S+\.drv)")
CARD_DRIVE_NO_HEADER = "write drv header error"  # the create's next line: no file made


def batch_never_on_card(ev, name, first, last, logs):
    """The drive batch NAME of a fleet service (net_zlx, net_zlx4) removed at a later start as the
    programs remove every batch left unsent by an earlier run (at their boot-on), when the
    records it held never reached a card: the boot that cut it (its "Live drv data create" line)
    logged no card drive file made before that cut. The card's drive files are what the service
    sends in place of such batches; with none there is nothing left that owes them. The line of
    the cut, or None."""
    leaf = os.path.basename(name)
    b0, b1 = boot_at(ev, first), boot_at(ev, last)
    cut = next((b for b in range(min(b0, len(logs)), 0, -1) if BATCH_CUT % leaf in logs[b - 1]), None)
    if cut is None:
        return None
    # Gone at the boot-on of a later boot: the one it was last seen in, or the next.
    if not any(cut < b <= len(logs) and BOOT_ON in logs[b - 1] for b in (b1, b1 + 1)):
        return None
    log = logs[cut - 1]
    # (A card drive file whose header the card refused, or that the recorder could not complete
    # and did not announce, holds no record of it: its card refused the writes, as a full one does.)
    # Only the card file begun at or before the batch's first second can hold that second.
    before = log[:log.index(BATCH_CUT % leaf)]
    creates = list(CARD_DRIVE_FILE.finditer(before))
    tried = [(m.group(1), CARD_DRIVE_NO_HEADER not in before[m.end():creates[i + 1].start() if i + 1 < len(creates)
                                                            else None]) for i, m in enumerate(creates)]
    stamp = STAMP.match(leaf)

    def begun(f):
        return re.search(r"_(\d{8}_\d{6})\.drv$", f).group(1)
    # (The newest begun by then is the one that would hold it: none, when it was never made.)
    last = max((t for t in tried if stamp and begun(t[0]) <= stamp.group(1)), key=lambda t: begun(t[0]), default=None)
    holding = last[0] if last and last[1] else None
    if holding and holding not in CARD_DRIVE_INCOMPLETE.findall(log) and not cut_took_records(ev, holding, cut, logs) \
            and not formatted_away(ev, holding, cut, b1 + 1):
        return None
    return (BATCH_CUT % leaf).strip()


def formatted_away(ev, path, boot, until):
    """Whether a format the rules asked for took the card drive file PATH (made in BOOT) before
    it was sent: its card formatted in a later boot, up to UNTIL."""
    m = re.search(r"/mnt/mmc(\d)/", path)
    return bool(m) and any(fslot == int(m.group(1)) and why is None and boot < fboot <= until
                           for _, fslot, _, why, fboot in format_verdicts(ev))


def cut_took_records(ev, path, boot, logs):
    """Whether the card drive file PATH, made in BOOT, lost its records to the power cut that ended
    that boot: the recorder syncs a drive file at its header and at its close only, so only the one
    open at the cut (the boot's last made) can lose them, and a later start found it holding its
    header alone ("invalid0 size", at the header's size) or no record it could read ("invalid
    size": a torn file keeps its size, its sectors as they were)."""
    if "power cut" not in end_kind(ev, boot) or boot > len(logs):
        return False
    made = CARD_DRIVE_FILE.findall(logs[boot - 1])
    if not made or made[-1] != path:
        return False
    name = re.escape(os.path.basename(path))
    empty = re.compile(r"invalid0 size (?:\S*/)?%s, (\d+) byte, min byte \1 byte|invalid size (?:\S*/)?%s," % (name, name))
    return any(empty.search(text) for text in logs[boot:])


def emptied_by_fault(ev, name, first, last):
    """Whether the queued file NAME held nothing its card kept: its card had a fault while it was
    seen, and the looks of the boot it was first seen in listed no block in that card's queue
    folder (a card that loses its writes keeps the name and none of the bytes; the programs
    never write a work file empty)."""
    slot = name.split("/")[1][len("mmc"):]
    peak = ev.s.queue_peak.get(str(boot_at(ev, first)), {})
    if not isinstance(peak, dict) or slot not in peak:
        return False
    return peak[slot][1] == 0 and ev.s.troubled(int(slot), first, last, margin=0)


def slot_out(plan, slot):
    """Whether the slot's card is out of the device at the run's end: its last switch a pull
    (board-sim plays every card switch, after the recorder's end too)."""
    switches = [t.split()[2] for t, _, _ in plan.lines if t.startswith("card_switch %d " % slot)]
    return bool(switches) and switches[-1] == "pull"


def check_delivery(ev):
    """Every file the looks saw queued on a card (from any boot) has reached the test server after
    it was first seen, or went by what the run recorded: a drop the network program logged under
    its conditions, a format the rules asked for of its card, a power cut that ended its boot
    while it was still there, its move to the new primary card (the copy then owes the arrival).
    What waited on the card when the healthy phase began has reached the server by its end, what
    was queued in it within DELIVERY_BOUND seconds, but a file the work move could not read (or
    copied while the old card refused its removal), left on the old card with its line. Nothing
    arrived twice in the phase."""
    service = ev.plan.service
    if service == "none":
        return []
    out = []
    if not healthy_reached(ev):
        return fail_list("delivery", ["the healthy phase was not played"])
    before, after = set(ev.s.queues["healthy"]), ev.s.queues["end"]
    t0, t_end = ev.s.snapshots["healthy"], ev.s.snapshots["end"]
    logs = [re.sub(r"\x1b\[[0-9;]*m", "", text) for text in ev.outs]
    # What the recorder logged up to the end mark: a move's line after it explains no wait before.
    end_boot, end_at = ev.s.mark_out.get("end", (len(ev.outs), None))
    until_end = logs[:end_boot - 1] + [re.sub(r"\x1b\[[0-9;]*m", "", ev.outs[end_boot - 1][:end_at])]
    for name in after:
        born = ev.s.first_seen.get("queue:" + name, t_end)
        if queue_key(service, name)[0] in ("sms", "other"):
            continue  # no work the program sends (an unfinished engine clip, another device's file)
        if name in before or t_end - born > DELIVERY_BOUND:
            if any(re.search(LEFT_BY_MOVE % re.escape(board_queue_path(name, service)), text) for text in until_end):
                continue
            if slot_out(ev.plan, int(name.split("/")[1][len("mmc"):])):
                continue  # on a card taken out of the device (the work goes with it)
            out.append("%s waited on the card %d s, to the end of the healthy phase%s" % (
                name, t_end - born, " (queued before it)" if name in before else ""))
    seen = {k[len("queue:"):]: t for k, t in ev.s.first_seen.items() if k.startswith("queue:")}
    # (What is still there at the run's end and came after the end mark, as the healthy boot's
    # stop writes the drive's last batch, is queued for the next drive.)
    left = set(after) | set(queued(ev.root, service))
    gone = sorted((n for n in set(seen) | before if n not in left), key=lambda n: seen.get(n, t0))
    came = arrivals(ev)
    taken = set()
    failed_calls = relay_failures(ev.root, service, t0)
    if service == "tramo":
        failed_calls += chaos_mail.smtp_refusal_times(ev.smtp_store)  # a refusal is a failed call too
    asked = [(t, slot) for t, slot, _, why, _ in format_verdicts(ev) if why is None]
    for name in gone:
        kind, key = queue_key(service, name)
        if kind in ("sms", "other"):
            continue  # an SMS goes to the modem, not to a test server
        first = seen.get(name, t0)
        last = ev.s.last_seen.get("queue:" + name, first)
        if moved_copy(ev, name, first, last, seen, logs):
            continue
        match = next((i for i, a in enumerate(came) if i not in taken and a["kind"] == kind and key in a["keys"] and
                      (a["at"] is None or a["at"] >= first - ARRIVAL_SLACK)), None)
        if match is not None:
            taken.add(match)
            continue
        why = gone_by_record(ev, name, first, last, logs, failed_calls, asked)
        if why:
            continue
        cover = covering_drive_file(ev.root, name) if service == "zlx4" and kind == "drv" else None
        if cover and any(a["kind"] == "drv" and cover in a["keys"] and
                         (a["at"] is None or a["at"] >= first - ARRIVAL_SLACK) for a in came):
            continue  # its records went up in the card's drive file
        if service == "vosk" and kind == "drv" and any(
                a["kind"] == "drv" and key in a["seconds"] and (a["at"] is None or a["at"] >= first - ARRIVAL_SLACK)
                for a in came):
            continue  # its first second went up in a card drive file (the fleet server names seconds only)
        if kind == "drv" and service in ("zlx4", "vosk") and (batch_never_on_card(ev, name, first, last, logs) or
                                                              emptied_by_fault(ev, name, first, last)):
            continue
        out.append("%s (%s %s, on the card from %s to %s%s) left the card and never reached the server" % (
            name, kind, key, clock(first), clock(last), ", before the healthy phase" if name in before else ""))
    first_line = ev.s.log_lines.get("healthy", 0)

    def in_phase(a, slack):
        if a["at"] is not None:
            return t0 - slack <= a["at"] <= t_end + slack
        # (A kept run of an older server log: its lines, a few before the mark for the slack.)
        return a["index"] is None or a["index"] >= first_line - (2 if slack else 0)

    # Twice: one identity taken more often in the phase than files of it were queued (a mail by
    # its Message-ID below). The card's own drive files are left out: each start of the service
    # may send them again from the time the server names.
    counts = {}
    for n in {k[len("queue:"):] for k in ev.s.first_seen if k.startswith("queue:")} | set(before) | set(after):
        counts[queue_key(service, n)] = counts.get(queue_key(service, n), 0) + 1
    twice = {}
    for a in arrivals(ev):
        if a["kind"] != "mail" and unnamed(a["keys"][0]):
            out.append("%s %s arrived with no time of its own (the epoch's): a file that holds none is "
                       "dropped, never sent" % (a["kind"], a["what"]))
            continue
        if a["kind"] != "mail" and in_phase(a, 0) and a["keys"][0] != "?":
            # Keyed by the queued file's own identity where one of the arrival's keys is one (a
            # fleet drive batch named on an even second sends from the odd one after).
            key = next((k for k in a["keys"] if (a["kind"], k) in counts), a["keys"][0])
            twice.setdefault((a["kind"], key), []).append(str(a["what"]))
    out += ["%s %s arrived %d times in the healthy phase (%s)" % (k[0], k[1], len(v), ", ".join(v))
            for k, v in sorted(twice.items()) if (k[0] == "event" or k in counts) and len(v) > max(1, counts.get(k, 0))]
    if service == "tramo" and ev.smtp_store:
        # Mails stored in the healthy phase (one cut before the server's answer may come again).
        ids = {}
        for name in sorted(os.listdir(ev.smtp_store)) if os.path.isdir(ev.smtp_store) else []:
            path = os.path.join(ev.smtp_store, name)
            if name.endswith(".json") and os.path.getmtime(path) >= ev.s.snapshots["healthy"]:
                data = json.loads(read_text(os.path.join(ev.smtp_store, name))).get("data", "")
                m = re.search(r"^Message-ID:\s*(\S+)", data, re.M | re.I)
                if m:
                    ids.setdefault(m.group(1), []).append(name)
        out += ["mail %s stored twice (%s)" % (k, ", ".join(v)) for k, v in ids.items() if len(v) > 1]
    elif ev.server_log:
        seen = {}
        first = ev.s.log_lines.get("healthy", 0)
        for e in server_entries(ev.server_log)[first:]:
            if e.get("cut") or e.get("status", 200) not in (200, 202):
                continue
            body = e.get("body_hex") or e.get("body") or ""
            if not body or e.get("method") == "GET" or "initialize" in e.get("path", "").lower() or \
                    "livetrack" in e.get("path", "").lower() or "health" in e.get("path", "").lower():
                continue
            decoded = e.get("decoded")
            if isinstance(decoded, dict) and "common" in decoded:
                # The common block carries the send time: a body sent again differs by it only.
                body = json.dumps({k: v for k, v in decoded.items() if k != "common"}, sort_keys=True)
            seen.setdefault((e.get("path"), body), []).append(e.get("call") or e.get("path"))
        out += ["%s: the same body arrived %d times in the healthy phase (%s)" % (k[0], len(v), ", ".join(map(str, v)))
                for k, v in seen.items() if len(v) > 1]
    return fail_list("delivery", out)

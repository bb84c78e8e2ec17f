"""What happened while a run played: the sampler's looks at the board's root (the recordings on
each card, their removals, faults, formats, flags, boots, marks and queued work)."""

import fnmatch
import json
import os
import random
import re
import signal
import threading
import time

import chaos_cards
from e2e_common import read_text


SHRINK_BOUND = 3        # s between a removal's cuts and its unlink, on a card stalled 400 ms a call
REMOVE_SHRINK_STEP = 100 << 20  # what the recorder cuts off a recording at a time before unlinking it


# The marks the scenario writes (host files under the seed's folder): the healthy phase (with its
# panic event in the events-only mode) and a last chaos boot's recovery phase (with its event).
MARKS = ("healthy", "event", "end", "recover", "revent", "recovered") + chaos_cards.MARKS


def seq_of(rel):
    """A recording's sequence number (its name's first field), 0 when it has none."""
    m = re.match(r"(\d+)_", os.path.basename(rel))
    return int(m.group(1)) if m else 0


def rec_kind(rel):
    """A recording's kind by its folder: normal, event (under media/) or ecall."""
    parts = rel.split(os.sep)
    return "ecall" if parts[2] == "ecall" else parts[3]


def card_look(root, slot, cluster):
    """The recordings (.mdt under media/ and ecall/) of a card with their sizes, the KB its files take as
    the board layer's statfs counts them (files rounded up to clusters, one cluster a folder),
    and the KB of media of each kind as the recorder's overwrite measures it (every file under
    media/normal/ and media/event/ rounded up to clusters, no folders). One walk and one lstat a
    file: a recording listed is counted at the same size, even while the recorder removes files."""
    files, used, media = {}, 0, {"normal": 0, "event": 0}
    folder = os.path.join(root, "mnt/mmc%d" % slot)
    top_media = os.path.join(folder, "media") + os.sep
    top_ecall = os.path.join(folder, "ecall") + os.sep  # record mode 4's e-call recordings
    kinds = [(kind, os.path.join(folder, "media", kind) + os.sep) for kind in media]
    for top, dirs, names in os.walk(folder):
        used += len(dirs)
        for name in names:
            path = os.path.join(top, name)
            try:
                size = os.lstat(path).st_size
            except OSError:
                continue
            clusters = (size + cluster - 1) // cluster
            used += clusters
            for kind, prefix in kinds:
                if path.startswith(prefix):
                    media[kind] += clusters
            if name.endswith(".mdt") and (path.startswith(top_media) or path.startswith(top_ecall)):
                files[os.path.relpath(path, root)] = size
    return files, used * cluster // 1024, {k: v * cluster // 1024 for k, v in media.items()}


def steady_look(root, slot):
    """A card's look (see card_look) with its capacity: walked again until two walks in a row list
    the same recordings (at most four walks), so that no recording went between two listed ones
    while it walked; past that, the recordings the last walk no longer found are taken as still
    there in the free space. The capacity is the smaller read before and after (a fill)."""
    geo = geometry(root, slot)
    capacity, cluster = geo["capacity_kb"], geo["cluster"]
    look = card_look(root, slot, cluster)
    gone = {}
    for _ in range(3):
        again = card_look(root, slot, cluster)
        gone = {}
        for rel, size in look[0].items():
            if rel not in again[0]:
                kind = rec_kind(rel)
                gone[kind] = gone.get(kind, 0) + (size + cluster - 1) // cluster * cluster // 1024
        same = set(again[0]) == set(look[0])
        look = again
        if same:
            gone = {}
            break
    capacity = min(capacity, geometry(root, slot)["capacity_kb"])
    files, used, media = look
    media = {k: v + gone.get(k, 0) for k, v in media.items()}
    return {"files": files, "free": capacity - used - sum(gone.values()), "capacity": capacity, "media": media,
            "media_kb": sum(media.values()), "at": time.time()}


def geometry(root, slot):
    conf = {"capacity_kb": 31162880, "cluster": 32768}
    try:
        with open(os.path.join(root, "sim/card/mmc%d.conf" % slot)) as f:
            for line in f:
                k, _, v = line.partition(" ")
                if k in conf:
                    conf[k] = int(v)
    except (OSError, ValueError):
        pass
    return conf


def net_program_pids(root):
    """The network programs running on the board at ROOT (its DR_ROOT), by pid."""
    from board_sim import NET_PROGRAMS
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                arg0 = os.path.basename(f.read().split(b"\0", 1)[0].decode("utf-8", "replace"))
            if arg0 not in NET_PROGRAMS:
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if ("DR_ROOT=" + root).encode() in env and state != "Z":
            found.append(int(pid))
    return found


ROOM_SEEN = 1.5  # s: the overwrite's pass from its reading of the room to a removal, on a busy host


class Sampler(threading.Thread):
    """Looks at the root four times a second while board-sim plays: the recordings on each card
    and its free space (a recording gone since the last look was removed then, on the card as it
    was at that look), the slots' faults and presence, formats, flags, boots, and the marks of the
    healthy phase (with what waited on the cards for the server then)."""

    def __init__(self, root, plant=None, top=None, service="none", server_log=None):
        super().__init__(daemon=True)
        self.root, self.plant, self.top, self.service, self.server_log = root, plant, top, service, server_log
        self.log_lines = {}       # mark: the requests in the server's log then
        self.queues = {}          # mark: what waited on the cards for the server then
        self.first_seen = {}      # recording (or "queue:" name): when a look first found it
        self.last_seen = {}       # "queue:" name: when a look last found it
        self.queue_peak = {}      # boot: {slot: [files, blocks]} (text keys), the most a look listed in
        #                           a card's queue folder of what its program's bounds count
        self.last_sizes = {}      # slot: the recordings' sizes at the last look
        self.shrunk = {}          # slot: {recording: (when it last shrank, its size before the cuts, boot)}
        self.detect = {}          # slot: its card-detect word at the last look that read one
        self.room = {0: [], 1: []}  # slot: (t, capacity) of the looks of the last ROOM_SEEN s
        self.stop_flag = threading.Event()
        # dicts: t, slot, rel, kind, size, the look before it (look_free_kb, look_media_kb,
        # look_kind_kb: its kind's media, look_count: of its kind), freed_kb (the clusters it
        # took), cut_kb and cut_boot (cuts seen just before it went, and the boot then)
        self.removals = []
        self.trouble = {0: [], 1: []}  # (t, troubled) changes per slot
        self.fault_kinds = {0: [], 1: []}  # (t, the fault layer's action or "clear") changes per slot
        self.formats = []         # (t, mkdosfs line)
        self.flags = set()        # slots whose corrupted-card flag was seen
        self.flag_seen = {}       # slot: when its corrupted-card flag was first seen
        # The host's wall clock less its monotonic one: the fault layer stamps its refusals on
        # the monotonic clock, the looks are on the wall clock.
        self.clock = time.time() - time.monotonic()
        self.boot_start = {}      # boot: first seen
        self.snapshots = {}       # name: first seen
        self.mark_out = {}        # name: [the boot running then, the size of its recorder output then]
        self.growth = []          # (t, bytes of recordings on the cards)
        self.planted = False
        self.planted_at = None
        self.crash_at = time.time() + random.Random(top).uniform(20, 60)  # --plant crash

    def look(self):
        t = time.time()
        state = {}
        for slot in (0, 1):
            state[slot] = steady_look(self.root, slot)
            fault = read_text(os.path.join(self.root, "sim/card/mmc%d.fault" % slot)).split()
            detect = read_text(os.path.join(self.root, "proc/mmc%d_cd" % slot)).strip()
            # Caught empty while board-sim rewrites it: the card is as it was at the last look.
            detect = self.detect[slot] = detect or self.detect.get(slot, "")
            troubled = (len(fault) > 1 and fault[1] != "clear") or detect == "0"
            if not self.trouble[slot] or self.trouble[slot][-1][1] != troubled:
                self.trouble[slot].append((t, troubled))
            action = fault[1] if len(fault) > 1 else "clear"
            if not self.fault_kinds[slot] or self.fault_kinds[slot][-1][1] != action:
                self.fault_kinds[slot].append((t, action))
            if os.path.exists(os.path.join(self.root, "mnt/user0/corrupted_sd%d" % slot)):
                self.flags.add(slot)
                self.flag_seen.setdefault(slot, t)
        # Bytes written to recordings so far: what the files that stayed grew by, and the new ones.
        written = self.growth[-1][1] if self.growth else 0
        for slot, card in state.items():
            files = card["files"]
            before = self.last_sizes.get(slot, {})
            written += sum(max(0, size - before.get(rel, 0)) for rel, size in files.items() if rel in before or
                           self.growth)
            self.last_sizes[slot] = files
            for rel in files:
                self.first_seen.setdefault(rel, t)
            # Driving files too: one begun under a fault may hold no whole header (check_files).
            driving = os.path.join(self.root, "mnt/mmc%d/driving" % slot)
            for name in os.listdir(driving) if os.path.isdir(driving) else []:
                self.first_seen.setdefault("mnt/mmc%d/driving/%s" % (slot, name), t)
        self.growth.append((t, written))
        if self.service != "none":
            for name in queued(self.root, self.service):
                self.first_seen.setdefault("queue:" + name, t)
                self.last_seen["queue:" + name] = t
            # The most each boot's looks listed in a work or outbox folder (files, 512-byte
            # blocks): a drop by a bound is the network program's only while it was exceeded.
            peaks = self.queue_peak.setdefault(str(max(self.boot_start) if self.boot_start else 1), {})
            for slot, (count, blocks) in queue_sizes(self.root, self.service).items():
                peak = peaks.setdefault(str(slot), [0, 0])
                peak[0], peak[1] = max(peak[0], count), max(peak[1], blocks)
        # Whole lines only: one caught half-written would be taken for good.
        sbin = [l for l in read_text(os.path.join(self.root, "sim/sbin.log")).split("\n")[:-1]
                if l.startswith("mkdosfs")]
        for line in sbin[len(self.formats):]:
            self.formats.append((t, line))
        for name in os.listdir(os.path.join(self.root, "sim")) if os.path.isdir(os.path.join(self.root, "sim")) else []:
            m = re.match(r"recorder(?:\.(\d+))?\.log$", name)
            if m:
                self.boot_start.setdefault(int(m.group(1) or 1), t)
        for name in MARKS:
            if self.top and name not in self.snapshots and os.path.exists(os.path.join(self.top, name + ".mark")):
                self.snapshots[name] = t
                boot = max(self.boot_start) if self.boot_start else 1
                log = os.path.join(self.root, "sim/recorder.log" if boot == 1 else "sim/recorder.%d.log" % boot)
                self.mark_out[name] = [boot, os.path.getsize(log) if os.path.exists(log) else 0]
                # The server's log counted before the cards are listed: a file listed then that
                # goes up meanwhile has its arrival counted after the mark.
                self.log_lines[name] = len(read_text(self.server_log).splitlines()) if self.server_log else 0
                self.queues[name] = queued(self.root, self.service)
        if self.plant == "lost" and "healthy" in self.snapshots and "end" not in self.snapshots:
            lose_queued(self.root, self.service)
        if self.plant == "crash" and not self.planted and t >= self.crash_at:
            # A network program that crashes, at a time no step of the scenario names.
            for pid in net_program_pids(self.root):
                try:
                    os.kill(pid, signal.SIGSEGV)
                    self.planted = True
                except OSError:
                    pass
        if self.plant in ("removals", "roomy") and "healthy" in self.snapshots and not self.planted:
            # A recording removed by nothing the rules allow, on a roomy card (roomy: and logged as
            # the overwrite's removal, below: the limits must find it).
            media = [r for slot in (0, 1) for r in state[slot]["files"] if "/media/" in "/" + r]
            # A closed one: not the newest of its kind and card (that one is being written).
            kept = sorted(r for r in media if any(o.split(os.sep)[:4] == r.split(os.sep)[:4] and seq_of(o) > seq_of(r)
                                                   for o in media))
            if kept:
                os.remove(os.path.join(self.root, kept[0]))
                self.planted = kept[0]
        if self.plant == "small" and not self.planted:
            # A closed recording under 1 MiB removed (and logged as the overwrite's, below) while
            # its card has a fault on that refused none of its calls (a stall, a lost write, ...).
            for slot in (0, 1):
                if self.trouble[slot] and self.trouble[slot][-1][1]:
                    files = state[slot]["files"]
                    small = sorted(r for r in files if files[r] < (1 << 20) and "/media/" in "/" + r and
                                   any(o.split(os.sep)[:4] == r.split(os.sep)[:4] and seq_of(o) > seq_of(r)
                                       for o in files))
                    if small:
                        os.remove(os.path.join(self.root, small[0]))
                        self.planted = small[0]
                        self.planted_at = t
                        break
        if self.plant == "ecall" and not self.planted:
            # An e-call recording removed (record mode 4), by nothing the rules have.
            calls = sorted(r for r in state[0]["files"] if rec_kind(r) == "ecall")
            if calls:
                os.remove(os.path.join(self.root, calls[0]))
                self.planted = calls[0]
        if self.plant == "early" and "healthy" not in self.snapshots and self.boot_start and \
                max(self.boot_start) == 1 and any(k.startswith("queue:") for k in self.first_seen):
            lose_queued(self.root, self.service, (".event", ".mdt", ".eml"))  # lost in a boot before the healthy one
        return t, state

    def run(self):
        last = None
        while not self.stop_flag.is_set():
            try:
                t, state = self.look()
            except OSError:
                time.sleep(0.25)
                continue
            if last:
                self.compare(t, last, state)
            last = state
            time.sleep(0.25)

    def compare(self, t, last, state):
        """Books what went between two looks, on the card as it was at the earlier one (with the
        smaller capacity of the two: a fill between them counts). The recorder cuts a recording
        REMOVE_SHRINK_STEP at a time before it unlinks it, so a look can fall inside a removal:
        cuts seen just before a recording went are booked with it (cut_kb, and the boot that
        ran then: they are its removal's if that boot logged it)."""
        boot = max(self.boot_start) if self.boot_start else 1
        for slot in (0, 1):
            card, now = last[slot], state[slot]["files"]
            before = card["files"]
            shrunk = self.shrunk.setdefault(slot, {})
            for rel, size in now.items():
                if rel in before and size < before[rel]:
                    when, full, was = shrunk.get(rel, (None, 0, 0))
                    if when is None or t - when > SHRINK_BOUND or was != boot:
                        full = before[rel]
                    shrunk[rel] = (state[slot]["at"], full, boot)
            # The overwrite reads the room, then removes: on a busy host a fill that gave the card
            # room (a larger capacity) may come between, so the least capacity of the looks just
            # before counts.
            self.room[slot] = [(at, cap) for at, cap in self.room[slot] if t - at <= ROOM_SEEN] + \
                [(t, card["capacity"])]
            least = min([cap for _, cap in self.room[slot]] + [state[slot]["capacity"]])
            fill_kb = max(0, card["capacity"] - least)
            # A burst (several gone between two looks) is booked with the card as the look found
            # it and the room each one freed; the checks order it as the overwrite takes it (the
            # record mode's) and judge each with the room the earlier ones freed.
            cluster = geometry(self.root, slot)["cluster"]
            for rel in sorted(set(before) - set(now), key=lambda r: (rec_kind(r), seq_of(r), r)):
                kind = rec_kind(rel)
                when, full, cut_boot = shrunk.pop(rel, (None, 0, 0))
                cut = full - before[rel]
                if when is None or t - when > SHRINK_BOUND or cut <= 0 or cut % REMOVE_SHRINK_STEP:
                    cut = 0
                self.removals.append({
                    "t": t, "slot": slot, "rel": rel, "kind": kind, "size": before[rel],
                    "look_free_kb": card["free"] - fill_kb, "look_media_kb": card["media_kb"],
                    "look_kind_kb": card["media"].get(kind, 0),
                    "look_count": sum(1 for r in before if rec_kind(r) == kind),
                    "freed_kb": (before[rel] + cluster - 1) // cluster * cluster // 1024,
                    "cut_kb": cut // 1024, "cut_boot": cut_boot})

    FIELDS = ("removals", "trouble", "fault_kinds", "formats", "flags", "flag_seen", "boot_start", "snapshots", "growth", "queues",
              "first_seen", "log_lines", "clock", "last_seen", "queue_peak", "mark_out")

    def save(self, path):
        with open(path, "w") as f:
            json.dump({k: sorted(v) if isinstance(v, set) else v for k, v in
                       ((k, getattr(self, k)) for k in self.FIELDS)}, f)

    def load(self, path):
        with open(path) as f:
            data = json.load(f)
        for k in self.FIELDS:
            setattr(self, k, data.get(k, getattr(self, k)))
        self.trouble = {int(k): v for k, v in self.trouble.items()}
        self.fault_kinds = {int(k): v for k, v in self.fault_kinds.items()}
        if "fault_kinds" not in data:
            self.fault_kinds = None  # a run kept before the looks noted them
        self.boot_start = {int(k): v for k, v in self.boot_start.items()}
        self.flag_seen = {int(k): v for k, v in self.flag_seen.items()}
        self.flags = set(self.flags)
        if "clock" not in data:
            self.clock = None  # a run kept before the looks noted it

    def lost_writes(self, slot, t0, t1, margin=3.0):
        """Whether the slot's card lost its writes (a "lose" fault) at some moment of [t0 - margin,
        t1 + margin]; a run kept before the looks noted the faults' kinds: any fault or the card out."""
        if self.fault_kinds is None:
            return self.troubled(slot, t0, t1, margin)
        changes = self.fault_kinds[slot]
        for i, (t, action) in enumerate(changes):
            end = changes[i + 1][0] if i + 1 < len(changes) else float("inf")
            if action == "lose" and t <= t1 + margin and end >= t0 - margin:
                return True
        return False

    def troubled(self, slot, t0, t1, margin=3.0):
        """Whether the slot had a fault or was out at some moment of [t0 - margin, t1 + margin]."""
        changes = self.trouble[slot]
        for i, (t, bad) in enumerate(changes):
            end = changes[i + 1][0] if i + 1 < len(changes) else float("inf")
            if bad and t <= t1 + margin and end >= t0 - margin:
                return True
        return False


def queued(base, service):
    """The names of what waits on a card for the server (whole files of the work or outbox folder)."""
    names = []
    for slot in (0, 1):
        folder = os.path.join(base, "mnt/mmc%d/tmp/%s" % (slot, "outbox" if service == "tramo" else "work"))
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if not name.endswith((".tmp", ".tevent", ".part")):
                    names.append(os.path.join("mnt/mmc%d" % slot, name))
    return names


# What each network program's bounds count in its queue folder (the work folder's finished kinds,
# the outbox's numbered mails and SMS): the open clip, temporary names and other files are none of it.
QUEUE_KINDS = {"vosk": ("*.event", "*.drv", "*.mdt"), "velmor": ("*.event", "*.drv", "*.mdt"),
               "zlx4": ("*.event", "*.drv"), "tramo": ("????_*.eml", "????_*.sms")}


def queue_sizes(base, service):
    """{slot: (files, 512-byte blocks)} of each card's work or outbox folder, as the network
    program's bounds count them (its queued kinds only)."""
    out = {}
    for slot in (0, 1):
        folder = os.path.join(base, "mnt/mmc%d/tmp/%s" % (slot, "outbox" if service == "tramo" else "work"))
        count = blocks = 0
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if name.startswith(".") or not any(fnmatch.fnmatchcase(name, k) for k in QUEUE_KINDS.get(service, ())):
                continue
            try:
                st = os.lstat(os.path.join(folder, name))
            except OSError:
                continue
            count += 1
            blocks += st.st_blocks
        out[slot] = (count, blocks)
    return out


def lose_queued(base, service, kinds=None):
    """The planted fault of a program that drops its work unsent: every queued file goes (or
    those whose names end in one of KINDS)."""
    for name in queued(base, service):
        if kinds and not name.endswith(kinds):
            continue
        slot, leaf = name.split("/")[1], os.path.basename(name)
        folder = "outbox" if service == "tramo" else "work"
        try:
            os.remove(os.path.join(base, "mnt", slot, "tmp", folder, leaf))
        except OSError:
            pass

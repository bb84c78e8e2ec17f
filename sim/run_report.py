"""What a run left on the simulated board, for board-sim's summary and the end-to-end tests:
recordings per kind, events detected, log records, driving files. Reads the files with the tests'
own readers (mdt_reader.py)."""

import glob
import os
import re
import time

from mdt_reader import DATA_HEADER, FILE_HEADER, RECORD, REC_END, REC_VIDEO, MdtError, read_drv_times, \
    read_log_records, read_mdt

# A recording holds its first frame once it is longer than its headers and one frame record.
FIRST_FRAME_END = FILE_HEADER + DATA_HEADER + RECORD + 1


def recordings(root, slots=(0, 1)):
    """Every recording (.mdt) on the card slots: a list of dicts with path, kind (its folder under
    media/), slot, size, front video seconds (sorted list), closed (ends with its end record) and
    error (text, when the reader refused it)."""
    out = []
    for slot in slots:
        for path in sorted(glob.glob(os.path.join(root, "mnt/mmc%d/media/*/*/*/*.mdt" % slot))):
            kind = path.split(os.sep)[-4]
            st = os.stat(path)
            item = {"path": path, "kind": kind, "slot": slot, "size": st.st_size, "seconds": [],
                    "closed": False, "error": None, "video": 0, "placeholder": False}
            if st.st_size > (1 << 20) and st.st_blocks * 512 < st.st_size // 8:
                # A sparse stand-in of an earlier run's recording (board-sim's prefill): not read.
                item["placeholder"] = True
                out.append(item)
                continue
            try:
                _, records = read_mdt(path)
                secs = sorted({r.time for r in records if r.rtype == REC_VIDEO})
                item["seconds"] = secs
                item["video"] = sum(1 for r in records if r.rtype == REC_VIDEO)
                item["closed"] = bool(records) and records[-1].rtype == REC_END
            except MdtError as e:
                item["error"] = str(e)
            out.append(item)
    return out


def recording_lines(items):
    """One summary line per kind: count, minutes of video, bytes."""
    kinds = {}
    for it in items:
        k = kinds.setdefault(it["kind"], [0, 0, 0, 0, 0])
        k[0] += 1
        k[1] += len(it["seconds"])
        k[2] += it["size"]
        k[3] += 1 if it["error"] else 0
        k[4] += 1 if it["placeholder"] else 0
    if not kinds:
        return ["recordings: none"]
    return ["recordings %s: %d files, %.1f min, %d bytes%s%s" % (
        kind, c, secs / 60.0, size, (", %d not readable" % bad) if bad else "",
        (" (%d of them pre-filled stand-ins)" % pre) if pre else "")
        for kind, (c, secs, size, bad, pre) in sorted(kinds.items())]


def log_records(root, slots=(0, 1)):
    """Records of system.log and error.log per card: {(slot, name): count}; a file that is not a
    log file counts -1."""
    out = {}
    for slot in slots:
        for name in ("system.log", "error.log"):
            path = os.path.join(root, "mnt/mmc%d/log/%s" % (slot, name))
            if os.path.isfile(path):
                try:
                    out[(slot, name)] = len(read_log_records(path))
                except MdtError:
                    out[(slot, name)] = -1
    return out


def drv_times(root, slot=0):
    """Record times of every driving file of a card, sorted."""
    times = []
    for path in glob.glob(os.path.join(root, "mnt/mmc%d/driving/**/*.drv" % slot), recursive=True):
        try:
            times += read_drv_times(path)
        except MdtError:
            pass
    return sorted(times)


EVENT_LINE = re.compile(r"GSNR EVENT OCCURE!!, (\w+)|GPS EVENT\((\d+)\) Occure|"
                        r"Detect SD Card Changing|MC_SHUTDOWN Detected|Power Loss decision|RECV REMOTE_REBOOT")


# Event bits of the event word's low word, as the network program gets them.
EVENT_BITS = {0x1: "motion", 0x2: "alarm input", 0x4: "car signal", 0x8: "turn left", 0x10: "sudden acceleration",
              0x20: "sudden braking", 0x40: "shock", 0x80: "G-sensor e-call", 0x100: "over-speed 1",
              0x200: "video loss", 0x400: "panic button", 0x1000: "over-speed 2", 0x2000: "continuous driving",
              0x4000: "turn right"}


def bit_names(word):
    names = [EVENT_BITS[b] for b in sorted(EVENT_BITS) if word & b]
    rest = word & ~sum(EVENT_BITS)
    return ", ".join(names + (["status %#x" % rest] if rest else []))


def events(out, plog):
    """Events detected: the event words the network program got (time, low and high word), or, with
    no network program, the recorder's own event lines."""
    got = []
    seen = {}  # bit: last second it was set; a bit held or repeated within 3 s is the same event
    for m in re.finditer(r" RX id=6 (.*)$", plog, re.M):
        f = dict(re.findall(r"(\w+)=(\S+)", m.group(1)))
        if "time" not in f or "flags" not in f:
            continue
        t, word = int(f["time"]), int(f["flags"], 16) & 0xFFFFFFFF
        new = 0
        for bit in range(32):
            if word >> bit & 1:
                if t - seen.get(bit, -10) > 3:
                    new |= 1 << bit
                seen[bit] = t
        new &= sum(EVENT_BITS)  # the high status bits of the low word are no events
        if new:
            got.append("%s %s" % (time.strftime("%H:%M:%S", time.gmtime(t)), bit_names(new)))
    if got:
        return got
    for m in EVENT_LINE.finditer(out):
        got.append(m.group(1) or ("GPS event %s" % m.group(2) if m.group(2) else m.group(0)))
    return got


# ---- the test servers' logs (board-sim run --server-log KIND=PATH) ----------------------------
def json_lines(path):
    """The entries of a JSON-lines request log (fleet_server.py, zlx4_server.py); a line that is
    not whole (the server stopped while writing) is left out."""
    import json
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    except OSError:
        pass
    return out


def body_size(entry):
    """Bytes of a request's body as the server received them (before any Content-Encoding)."""
    if "raw_size" in entry:
        return int(entry["raw_size"])
    return len(entry.get("raw_hex") or entry.get("body_hex") or "") // 2


def upload_line(kind, entries):
    """'uploads (KIND): /path xN (200 xA, 500 xB), ...; BYTES bytes received in N calls'."""
    by_path = {}
    for e in entries:
        # fleet_server.py leaves a POST's status out of its log.
        statuses = by_path.setdefault(e.get("path", "?"), {})
        st = str(e.get("status", "no status"))
        statuses[st] = statuses.get(st, 0) + 1
    calls = ", ".join("%s x%d (%s)" % (p, sum(s.values()), ", ".join("%s x%d" % kv for kv in sorted(s.items())))
                      for p, s in sorted(by_path.items()))
    return "uploads (%s): %s; %d bytes received in %d calls" % (
        kind, calls or "none", sum(body_size(e) for e in entries), len(entries))


def fleet_commands(entries):
    """Commands the fleet test server handed out in its /api/initialize answers, by name."""
    names = []
    try:
        import fleet_server
    except ImportError:
        return names
    for e in entries:
        if e.get("path") != "/api/initialize" or not e.get("response_hex"):
            continue
        try:
            resp = fleet_server.decode_initialize(bytes.fromhex(e["response_hex"]))
        except Exception:  # noqa: BLE001 - a raw answer of the scenario's own making
            continue
        for cmd in resp.get("commands", []):
            name = fleet_server.COMMAND_PAYLOAD.get(cmd["code"], ("code %d" % cmd["code"],))[0]
            names.append(name)
    return names


def zlx4_commands(entries):
    """Commands the v4 server sent and the results the device reported (/CommandComplete)."""
    try:
        import zlx4_codec
        name = zlx4_codec.command_name
    except ImportError:
        def name(v):
            return "cmd %s" % v
    sent = [name(e["command_sent"].get("cmd")) for e in entries if isinstance(e.get("command_sent"), dict)]
    done = ["%s %s" % (e["notes"].get("cmd_name"), e["notes"].get("result_name")) for e in entries
            if e.get("path") == "/CommandComplete" and isinstance(e.get("notes"), dict) and "cmd_name" in e["notes"]]
    return sent, done


def smtp_sent(folder):
    """Mails the SMTP test server accepted: its store's NNNN.json files."""
    try:
        return sum(1 for n in os.listdir(folder) if re.match(r"^\d+\.json$", n))
    except OSError:
        return 0


POP3_LOGOUT = re.compile(r"pop3\([^)]*\).*Disconnected: Logged out .*?retr=(\d+)/\d+")


def pop3_fetched(path):
    """Mails fetched from Dovecot's POP3 server: the retr counts of its log-out lines."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return sum(int(m.group(1)) for m in POP3_LOGOUT.finditer(f.read()))
    except OSError:
        return 0


def count_text(names):
    c = {}
    for n in names:
        c[n] = c.get(n, 0) + 1
    return ", ".join("%s x%d" % kv for kv in sorted(c.items()))


def server_lines(logs):
    """The summary's lines about the test servers' logs: {kind: [paths]} (board-sim --server-log)."""
    lines = []
    commands = []
    for kind in ("fleet", "zlx4"):
        for path in logs.get(kind, []):
            entries = json_lines(path)
            lines.append(upload_line(kind, entries))
            if kind == "fleet":
                sent = fleet_commands(entries)
                if sent:
                    commands.append("fleet: %s" % count_text(sent))
            else:
                sent, done = zlx4_commands(entries)
                if sent or done:
                    commands.append("zlx4: %s sent%s" % (count_text(sent) or "none",
                                                         ("; completed: " + count_text(done)) if done else ""))
    if "smtp" in logs or "pop3" in logs:
        lines.append("mails: %d sent (SMTP store), %d fetched (POP3)" % (
            sum(smtp_sent(p) for p in logs.get("smtp", [])), sum(pop3_fetched(p) for p in logs.get("pop3", []))))
    if "fleet" in logs or "zlx4" in logs:
        lines.append("commands run: %s" % ("; ".join(commands) or "none"))
    return lines


RELAY_TOTAL = re.compile(r"TOTAL connections=(\d+) up=(\d+) down=(\d+)")


def relay_lines(root):
    """One line per relay of the run (sim/relay_<name>.log): connections, bytes, cuts."""
    lines = []
    for path in sorted(glob.glob(os.path.join(root, "sim/relay_*.log"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        name = os.path.basename(path)[len("relay_"):-len(".log")]
        m = RELAY_TOTAL.findall(text)
        total = ("%s connections, %s bytes up, %s down" % m[-1]) if m else "still running"
        lines.append("relay %s: %s; %d cuts, %d silent, %d restores, %d refused while cut" % (
            name, total, text.count(" CUT open="), text.count(" HANG open="), text.count(" RESTORE"),
            len(re.findall(r" REFUSE id=\d+ \(cut\)", text))))
    return lines

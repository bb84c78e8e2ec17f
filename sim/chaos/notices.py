"""The notices check: the fleet server's event notices of the healthy phase reach it once."""

import calendar
import re
import time

from .evidence import fail_list, server_entries
from .recording import healthy_reached


# What net_zlx logs as it queues an event notice (the G-sensor's, the panic key's, ...): the
# event's local time and its type; and the refusal rule's drop of one (an e-call's alive, named
# "alive notice", is no queued notice).
NOTICE_QUEUED = re.compile(r"C(?:Pelinor|Velmor)Thread::Event Occus (\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) "
                           r"(?:0x)?([0-9a-fA-F]+),")
NOTICE_DROPPED = re.compile(r"(?<!alive )notice \(type ([0-9a-f]+), time (-?\d+)\) refused (\d+) times by the server "
                            r"\((\d+)\): dropped")
NOTICE_PATHS = ("/api/notifyEvent", "/api/notifyEvent2")
NOTICE_TAKEN = (200, 202, 406)  # 406: taken, and the device is told to stop its calls
NOTICE_BOUND = 20               # seconds within which a notice of the healthy phase reaches the server
# Seconds before the healthy mark a notice of the phase may be stamped: its time is its event's
# whole second, and the sampler sees the mark up to a look after it was written.
NOTICE_SLACK = 2
VELMOR_NOT_SENT = 0x100 | 0x1000 | 0x2000  # event types the insurer edition does not notify
NOTICE_ECALL = 0x80             # an e-call: its alive notices repeat it


def local_epoch(fields, offset_min):
    """Seconds since the epoch of a local date-time (year, month, day, hour, minute, second)."""
    return calendar.timegm(tuple(fields) + (0, 0, 0)) - offset_min * 60


def check_notices(ev):
    """With the fleet server's notices on: every event notice the network program queued in the
    healthy phase (NOTICE_BOUND seconds before its end at the latest) reaches the server (a notice
    call it took) or is given up by the refusal rule, with its logged drop; none arrives twice."""
    if not ev.plan.notices or not healthy_reached(ev) or not ev.server_log:
        return []
    t0, t1 = ev.s.snapshots["healthy"], ev.s.snapshots["end"]
    entries = [e for e in server_entries(ev.server_log) if not e.get("cut")]
    offset = next((lt["gmt_offset"] for lt in (((e.get("decoded") or {}).get("common") or {}).get("local_time")
                                               for e in entries) if lt and "gmt_offset" in lt), None)
    log = re.sub(r"\x1b\[[0-9;]*m", "", ev.outs[-1] if ev.outs else "")
    raised = {}  # (time, type): how many were queued
    for m in NOTICE_QUEUED.finditer(log):
        kind = int(m.group(7), 16) & (~VELMOR_NOT_SENT if ev.plan.service == "velmor" else ~0)
        if kind:
            t = local_epoch([int(x) for x in m.groups()[:6]], offset) if offset is not None else None
            raised[(t, kind)] = raised.get((t, kind), 0) + 1
    arrived, refusals = {}, {}  # refusals: (time, type, status): how many calls the server refused so
    for e in entries:
        d = e.get("decoded") or {}
        if e.get("path") in NOTICE_PATHS and d.get("event_time"):
            et = d["event_time"]
            key = (local_epoch([et[k] for k in ("year", "month", "day", "hour", "minute", "second")],
                               et.get("gmt_offset", 0)), d.get("event_type"))
            status = int(e.get("status", 200))
            if status in NOTICE_TAKEN:
                arrived.setdefault(key, []).append(e.get("call") or e["path"])
            else:
                refusals[key + (status,)] = refusals.get(key + (status,), 0) + 1
    dropped = {}
    for m in NOTICE_DROPPED.finditer(log):
        # (A drop by the refusal rule only with that many refusals of it the server logged.)
        key = (int(m.group(2)), int(m.group(1), 16))
        if refusals.get(key + (int(m.group(4)),), 0) >= int(m.group(3)):
            dropped[key] = dropped.get(key, 0) + 1

    def what(t, kind):
        # The board's local time, as net_zlx logs the notice.
        return "notice (type %x) of %s" % (kind, time.strftime("%H:%M:%S", time.gmtime(t + offset * 60))
                                           if t is not None else "an unknown time (the server got no call)")

    out = []
    if not NOTICE_QUEUED.search(log):
        # The healthy boot has its panic key and its shock: a notice the network program never
        # logged leaves this check nothing to follow, and must not pass for one that held.
        out.append("no event notice queued in the healthy boot (its panic key's, its shock's)")
    for (t, kind), n in sorted(raised.items(), key=lambda kv: (kv[0][0] or 0, kv[0][1])):
        came, gone = len(arrived.get((t, kind), [])), dropped.get((t, kind), 0)
        if (t is None or t0 - NOTICE_SLACK <= t <= t1 - NOTICE_BOUND) and came + gone < n:
            out.append("%s, queued in the healthy phase: %s" % (
                what(t, kind), "never reached the server and no drop of it logged" if n == 1 else
                "queued %d times, %d reached the server, %d dropped" % (n, came, gone)))
    # Twice: of the phase only. In the boots before it a call the server answered after the
    # device's timeout (a slow answer) was taken and is sent again, as it must be.
    for (t, kind), calls in sorted(arrived.items(), key=lambda kv: (kv[0][0], kv[0][1] or 0)):
        if t0 - NOTICE_SLACK <= t <= t1 and len(calls) > max(1, raised.get((t, kind), 0)) and \
                not (kind or 0) & NOTICE_ECALL:
            out.append("%s arrived %d times (%s)" % (what(t, kind or 0), len(calls), ", ".join(calls)))
    return fail_list("notices", out)

"""The firmware check: an image served whole without a length is kept by the network program."""

import re

from .delivery import RELAY_BROKE, relay_failures
from .evidence import boot_at, clock, end_kind, fail_list, server_entries
from .plan import FIRMWARE_NAME, firmware_image


FIRMWARE_KEPT = "new firmware "
FIRMWARE_SETTLE = 15  # s: a fetch this shortly before its boot's end may be cut off by the end


def firmware_fetches(ev):
    """The image fetches the servers answered (host time, status, whether without a length, the
    bytes sent), oldest first."""
    out = []
    if ev.plan.service not in ("vosk", "velmor", "zlx4") or not ev.server_log:
        return out
    for e in server_entries(ev.server_log):
        if e.get("method") != "GET" or not e.get("path", "").endswith("/" + FIRMWARE_NAME) or "status" not in e:
            continue
        sent = e.get("sent", e.get("bytes"))
        whole = e["status"] == 200 and not e.get("range") and e.get("range_start") is None and \
            e.get("cut_after") is None and sent == len(firmware_image(ev.plan.seed))
        out.append((e.get("at", 0), e["status"], bool(e.get("no_length")), whole))
    return out


def check_firmware(ev):
    """A firmware image served whole from its first byte without a length (the host streaming it,
    the body ended by the close) is kept by the network program ("new firmware") in its boot or
    a later one: but, in its own boot, a planned end (a stop, a power failure or cut, a kill: no
    restart the recorder chose) came within a few seconds of it, or within as long after the fetch
    the relay broke a call off, the fault layer refused calls on a card (the image is kept on the
    card), or the network program of that boot was killed. (The client's own word that the body
    came short excuses nothing: the server logged it sent whole, and only a break on the way can
    shorten it.)"""
    out = []
    kept = [b for b, text in enumerate(ev.outs, 1) if FIRMWARE_KEPT in text]
    killed = {int(pid) for pid in re.findall(r"\(pid (\d+)\) got SIG", ev.summary)}
    for at, status, no_length, whole in firmware_fetches(ev):
        if not (no_length and whole):
            continue
        boot = boot_at(ev, at)
        if any(b >= boot for b in kept):
            continue
        end = ev.boot_span(boot)[1]
        text = ev.outs[boot - 1] if boot <= len(ev.outs) else ""
        until = min(end, at + FIRMWARE_SETTLE) + 1
        if end - at < FIRMWARE_SETTLE and not end_kind(ev, boot).startswith("reboot"):
            continue
        if any(at <= t <= until for t in relay_failures(ev.root, ev.plan.service, at, RELAY_BROKE)):
            continue  # the relay broke a call off meanwhile (the fetch ends with no line of its own)
        if any(int(pid) in killed for pid in re.findall(r"network program: \S+ started, pid (\d+)", text)):
            continue  # the network program killed in that boot
        if any(at <= r["t"] <= until for slot in (0, 1) for r in ev.refusals.get(slot, [])):
            continue
        out.append("boot %d: the image served whole without a length at %s never kept" % (boot, clock(at)))
    return fail_list("firmware", out)

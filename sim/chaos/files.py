"""The files check: recordings, driving files and card logs read to their end, with its excuses."""

import os
import time

from mdt_reader import MdtError, REC_END, read_drv_times, read_log_records, read_mdt

from .evidence import end_kind, fail_list


def excused(ev, slot, mtime, born=None):
    """A file open while its card had a fault or was out, or at the end of a boot cut or killed,
    may end in a record that is not whole or hold what a lost write left. It was open from when it
    was first seen; as long as the boot lasted, when it did not close (failed writes leave its
    time as it was)."""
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


def stand_in(st):
    """An earlier run's recording as board-sim's prefill makes it: a sparse file, never read."""
    return st.st_size >= (64 << 10) and st.st_blocks * 512 < st.st_size // 8


def check_files(ev):
    """Recordings, driving files and the cards' logs read to their end (their end record for a
    recording); one written through a fault, a cut or a kill to its last whole record."""
    out = []
    for slot in (0, 1):
        card = os.path.join(ev.root, "mnt/mmc%d" % slot)
        for top, _, files in os.walk(card):
            for name in sorted(files):
                path = os.path.join(top, name)
                rel = os.path.relpath(path, ev.root)
                st = os.stat(path)
                if stand_in(st):
                    continue
                ok_torn = excused(ev, slot, st.st_mtime, ev.s.first_seen.get(rel))
                try:
                    if name.endswith(".mdt") and ("/media/" in "/" + rel or "/ecall/" in "/" + rel):
                        _, records = read_mdt(path, torn_ok=ok_torn)
                        if not ok_torn and (not records or records[-1].rtype != REC_END):
                            out.append("%s: no end record (%d records), written at %s by no cut, kill or fault" % (
                                rel, len(records), time.strftime("%H:%M:%S", time.localtime(st.st_mtime))))
                    elif name.endswith(".drv") and "/driving/" in "/" + rel:
                        read_drv_times(path)
                    elif name in ("system.log", "error.log") and rel.endswith("/log/" + name):
                        read_log_records(path)
                except MdtError as e:
                    if not ok_torn:
                        out.append("%s: %s" % (rel, str(e).replace(path, "").strip(": ")))
    return fail_list("files", out)

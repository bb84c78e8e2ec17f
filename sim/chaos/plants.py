"""Plants: a fault of the kind a check exists for, put into what a run left."""

import os
import time

import chaos_mail

from .evidence import boot_at
from .firmware import FIRMWARE_KEPT


def plant_evidence(name, ev):
    """Plants a fault of the kind a check exists for into what a run left."""
    if name == "ends":
        with open(ev.log_path(1), "a") as f:
            f.write("==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010 (planted)\n")
    elif name == "output":
        with open(ev.log_path(1), "a") as f:
            f.write("card check: retry (planted)\n" * 20000)
    elif name == "files":
        newest = None
        for top, _, files in os.walk(os.path.join(ev.root, "mnt/mmc0/media")):
            for n in files:
                p = os.path.join(top, n)
                if n.endswith(".mdt") and os.path.getsize(p) > 4096 and \
                        (newest is None or os.path.getmtime(p) > os.path.getmtime(newest)):
                    newest = p
        if newest:
            st = os.stat(newest)
            with open(newest, "r+b") as f:
                f.seek(36 + 234 + 4)
                f.write(b"\x07")  # the first frame record's version
            os.utime(newest, (st.st_atime, st.st_mtime))
    elif name == "clean":
        for slot in range(ev.plan.cards):
            if not ev.refusals.get(slot):
                with open(os.path.join(ev.root, "mnt/user0/corrupted_sd%d" % slot), "w") as f:
                    f.write("E\n")
                break
    elif name in ("roomy", "small") and ev.s.planted:
        # The removal made during the run, logged as the overwrite logs its own.
        boot = boot_at(ev, ev.s.snapshots.get("healthy", time.time()) if name == "roomy" else ev.s.planted_at)
        with open(ev.log_path(boot), "a") as f:
            f.write("D___remove[0151]: removed: /%s (planted)\n" % ev.s.planted)
    elif name == "format":
        # Card 0 formatted in the healthy phase, by nothing the rules have.
        ev.s.formats.append((ev.s.snapshots.get("healthy", time.time()), "mkdosfs -F 32 /dev/mmcblk0p1 (planted)"))
    elif name == "command":
        chaos_mail.plant_unanswered(ev)
    elif name == "firmware":
        # A network program that takes the streamed image and never keeps it.
        for boot in range(1, len(ev.outs) + 1):
            path = ev.log_path(boot)
            st = os.stat(path)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace(FIRMWARE_KEPT, "firmware not kept (planted) "))
            os.utime(path, (st.st_atime, st.st_mtime))
    elif name == "recording":
        t0 = ev.s.snapshots.get("healthy", 0)
        ev.s.growth = [(t, b) for t, b in ev.s.growth if t < t0 + 5] + [
            (t, ev.s.growth[0][1]) for t, _ in ev.s.growth if t >= t0 + 5]

#!/usr/bin/env python3
"""End to end: the board loses power in the middle of recording and starts again on the same
cards (sim/scenarios/power_cut.scn; a first boot leaves recordings, settings and log records).
What the cut left (the board layer's power-cut model applied to what was not synced): every
recording closed before the cut is whole, closed and decodes; the open one is readable up to its
last whole frame; the settings are whole and the log keeps the earlier boot's records. The next
boot scans the card and records again, and the log keeps every record from before the cut.

  e2e_power_cut_test.py --recorder PATH --peer PATH --ffprobe PATH [--cut POINT]
scripts/power_cut_series.sh runs it at many cut points (--cut bytes=N:SEED or K:SEED).
"""

import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Run, args, check_recording, fail, host_stalls, rate_seconds  # noqa: E402
from mdt_reader import FILE_HEADER, DATA_HEADER, REC_VIDEO, MdtError, read_log_records  # noqa: E402

LOG_BOOT = 1


def media(base):
    return sorted(glob.glob(os.path.join(base, "mnt/mmc0/media/*/*/*/*.mdt")))


def check_rate(path, records, stalls, excused_all):
    """A closed recording's front frames: ten in each whole second, but where the camera itself
    reported that the host did not run it."""
    bad, excused = rate_seconds([r.time for r in records if r.rtype == REC_VIDEO and r.chan == 0], 10, stalls)
    if bad:
        fail("%s: frames per second (second, frames) %r; host stalls %r" % (path, bad, stalls))
    excused_all += excused


def check_cut_card(snap, ffprobe, stalls, excused):
    """The recordings as the cut left them: per kind folder the newest may be the open one."""
    files = media(snap)
    newest = {}
    for p in files:
        kind = p.split(os.sep)[-4]
        if os.path.basename(p) > os.path.basename(newest.get(kind, "")):
            newest[kind] = p
    closed = 0
    for p in files:
        if p in newest.values():
            # The open recording: gone back to nothing, or its headers and whole frames up to its
            # last one (a torn tail ends the reader's list).
            if os.path.getsize(p) == 0:
                continue
            if os.path.getsize(p) < FILE_HEADER + DATA_HEADER:
                fail("%s: the open recording was cut inside its headers (%d bytes)" % (p, os.path.getsize(p)))
            # Its payloads may hold sectors that never reached the card: structure only.
            check_recording(p, None, closed=False)
        else:
            check_rate(p, check_recording(p, ffprobe), stalls, excused)
            closed += 1
    return files, closed


def check_settings(base):
    for logical in ("/mnt/mmc0/config/setting.ini", "/mnt/user0/config/setting.ini"):
        try:
            with open(base + logical, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            fail("%s after the cut: %s" % (logical, e))
        if "[RECORD]" not in text or "CH0_RESOLUTION=2" not in text:
            fail("%s lost the settings: %r" % (logical, text[:200]))


def main():
    a = args({"--cut": {"default": None}})
    run = Run("dr-e2e-cut-")
    sets = ["CUT=" + a.cut] if a.cut else []
    r = run.play(a, "power_cut.scn", sets=sets)
    if "boots: 3 (1: user break, status 0; 2: power cut, status 97" not in r.stdout:
        fail("the second boot did not end in the power cut: %s" % re.findall(r"boots: .*", r.stdout))
    pre, snap = run.path("/sim/snapshot/before"), run.path("/sim/snapshot/cut")

    # What the cut left: the first boot's recordings and log records, the settings.
    # The boots' stalls together: a recording closed by the second boot holds its seconds.
    stalls = host_stalls(run.output(1) + run.output(2))
    excused = []
    files, closed = check_cut_card(snap, a.ffprobe, stalls, excused)
    gone = [p for p in media(pre) if not os.path.exists(snap + p[len(pre):])]
    if gone:
        fail("recordings of the earlier boot gone after the cut: %r" % gone)
    check_settings(snap)
    earlier = read_log_records(pre + "/mnt/mmc0/log/system.log")
    try:
        before = read_log_records(snap + "/mnt/mmc0/log/system.log")
    except (MdtError, OSError) as e:
        fail("system.log after the cut: %s" % e)
    lost = [x for x in earlier if x not in before]
    if lost:
        fail("system.log records of the earlier boot lost by the cut: %r" % lost)

    # The next boot: the card scanned, recording again in a new recording, every record of the
    # log from before the cut kept, a boot record of its own after them.
    out3 = run.output(3)
    if "SD_check_MediaStartPath" not in out3 or "Record Status Change : [ON]" not in out3:
        fail("the boot after the cut did not scan the card and record")
    after = media(run.root)
    new = [p for p in after if os.path.relpath(p, run.root) not in {os.path.relpath(q, snap) for q in files}]
    if not new:
        fail("no new recording after the cut")
    stalls3 = host_stalls(out3)
    for p in new:
        check_rate(p, check_recording(p, a.ffprobe), stalls3, excused)
    if excused:
        print("seconds short while the host did not run the board (second, frames): %r" % excused)
    check_settings(run.root)
    final = read_log_records(run.path("/mnt/mmc0/log/system.log"))
    lost = [x for x in before if x not in final]
    if lost:
        fail("system.log records lost by the next boot: %r" % lost)
    if sum(1 for _, t, _ in final if t == LOG_BOOT) <= sum(1 for _, t, _ in before if t == LOG_BOOT):
        fail("no boot record of the boot after the cut: %r" % final)
    print("cut %s: %d recordings at the cut (%d closed), %d new after it, %d log records kept" % (
        a.cut or "of the scenario", len(files), closed, len(new), len(before)))
    run.done()


if __name__ == "__main__":
    main()

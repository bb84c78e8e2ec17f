#!/usr/bin/env python3
"""End to end: a full card (sim/scenarios/card_full.scn): an earlier run's recordings bring the
card past the overwrite limit, so overwrite removes recordings while the recorder records on.
What went are the oldest recordings, in order, from the hours before the last one; the
recordings of this and the last hour, the e-call recordings and everything this run recorded
stay; recording never stopped until the shutdown.

  e2e_card_full_test.py --recorder PATH --peer PATH --ffprobe PATH
"""

import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Run, args, check_recording, fail, gaps, host_stalls  # noqa: E402
import run_report  # noqa: E402


def main():
    a = args()
    run = Run("dr-e2e-full-")
    # The prefill is made when the board is prepared: list it as the recorder will find it.
    run.play(a, "card_full.scn", sets=["RECORD=40"])
    out = run.output()
    if "Overwrite Need!!!!" not in out:
        fail("overwrite never ran on the full card")
    off = out.find("Record Status Change : [Off]")
    if off >= 0 and off < out.find("LedProcess(LED_P_TERMINATE)"):
        fail("recording stopped before the shutdown")

    items = run_report.recordings(run.root, slots=(0,))
    left = {os.path.basename(it["path"]) for it in items if it["placeholder"]}
    # The prefill as board-sim made it: sequence numbers 1.. rise with the time; hours 6..3 ago
    # hold 20 each, the last hour and this one 2 each.
    old_hours = ["%010d" % n for n in range(1, 81)]
    recent = ["%010d" % n for n in range(81, 85)]
    kept = sorted(n[:10] for n in left)
    gone = [n for n in old_hours if n not in kept]
    if not gone:
        fail("no recording of the full card was removed")
    if gone != old_hours[:len(gone)]:
        fail("removed out of order: %r" % gone)
    if any(n not in kept for n in recent):
        fail("recordings of this or the last hour removed: %r" % [n for n in recent if n not in kept])
    ecall = glob.glob(run.path("/mnt/mmc0/ecall/*.mdt"))
    if len(ecall) != 3:
        fail("e-call recordings removed: %d of 3 left" % len(ecall))

    made = sorted((it for it in items if not it["placeholder"]), key=lambda it: it["path"])
    if not made:
        fail("nothing recorded on the full card")
    for it in made:
        check_recording(it["path"], a.ffprobe)
    secs = sorted({s for it in made for s in it["seconds"]})
    stalls = host_stalls(run.output())
    holes, excused = gaps(secs, stalls)
    if len(secs) < 30 or holes:
        fail("recording on the full card: %d seconds, gaps %r (host stalls %r)" % (len(secs), holes, stalls))
    if excused:
        print("gaps left while the host did not run the board: %r" % excused)
    print("card full: %d oldest recordings removed in order, %d kept, %d recorded (%d s), e-call kept" % (
        len(gone), len(kept), len(made), len(secs)))
    run.done()


if __name__ == "__main__":
    main()

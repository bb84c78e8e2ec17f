#!/usr/bin/env python3
"""End to end: a drive from ignition on to the junction box's power-off, played short
(sim/scenarios/drive.scn). Every recording on the card is whole and closed and its video decodes;
the event recording of the shock holds its pre- and post-event seconds; the over-speed spell is
detected; the driving files cover the drive second by second up to the last few seconds before the
shutdown; system.log holds the boot record
first and a shutdown record at the end.

  e2e_drive_test.py --recorder PATH --peer PATH --ffprobe PATH
"""

import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Run, args, check_recording, fail, gaps, host_stalls  # noqa: E402
from mdt_reader import REC_VIDEO, read_log_records  # noqa: E402
import run_report  # noqa: E402

PRE, POST = 4 - 1, 4  # EVTREC_PRE 4 keeps 3 s before the trigger's second, EVTREC_POST 4 after
LOG_BOOT, LOG_SHUTDOWN, LOG_SHUTDOWN_FLAG = 1, 2, 3
SHOCK_BIT = 0x40
DRV_LAG = 4


def main():
    a = args()
    run = Run("dr-e2e-drive-")
    run.play(a, "drive.scn", sets=["DRIVE=60", "OFFDELAY=5"])
    out = run.output()
    if "GPS EVENT(26) Occure" not in out:
        fail("the over-speed spell (70 km/h over a 50 km/h limit) was not detected")

    # Every recording whole, closed by the orderly shutdown, its video decoding.
    items = run_report.recordings(run.root, slots=(0,))
    normal = [i for i in items if i["kind"] == "normal"]
    event = [i for i in items if i["kind"] == "event"]
    if not normal or not event:
        fail("normal recordings %d, event recordings %d" % (len(normal), len(event)))
    for it in items:
        check_recording(it["path"], a.ffprobe)

    # The shock's event recording: the trigger's second from the event word the network program
    # got, and every second from PRE before it to POST after it in one event recording.
    shock = re.findall(r" RX id=6 .*time=(\d+).*flags=([0-9a-f]+)", open(run.path("/sim/net_peer.log")).read())
    shock = [int(t) for t, f in shock if int(f, 16) & 0xFFFFFFFF == SHOCK_BIT]
    if not shock:
        fail("no event word of the shock reached the network program")
    trig = shock[0]
    stalls = host_stalls(out)
    want = {s for s in range(trig - PRE, trig + POST + 1) if not any(a <= s <= b for a, b in stalls)}
    if not any(want <= set(it["seconds"]) for it in event):
        fail("no event recording holds seconds %d..%d around the shock at %d: %r" % (
            -PRE, POST, trig, [(it["seconds"][0] - trig, it["seconds"][-1] - trig) for it in event]))

    # The normal recordings run without a gap; the driving files cover them second by second.
    secs = sorted({s for it in normal for s in it["seconds"]})
    holes, excused = gaps(secs, stalls)
    if holes:
        fail("gaps in the normal recordings: %r (host stalls %r)" % (holes, stalls))
    # A driving second is written once whole (this model has no gyro to wait for); the second
    # being gathered at the shutdown, and what the writer had not yet taken, are not written.
    drv = run_report.drv_times(run.root)
    if not drv or drv[0] > secs[0] + 3 or drv[-1] < secs[-1] - DRV_LAG:
        fail("driving records %s..%s do not cover the recorded %d..%d" % (
            drv[:1], drv[-1:], secs[0], secs[-1]))
    dgaps, dexcused = gaps(drv, stalls)
    if dgaps:
        fail("gaps in the driving records: %r (host stalls %r)" % (dgaps, stalls))
    if excused or dexcused:
        print("gaps left while the host did not run the board: recordings %r, driving records %r" % (
            excused, dexcused))

    # system.log: the boot record first, a shutdown record after the last recording second.
    recs = read_log_records(run.path("/mnt/mmc0/log/system.log"))
    types = [t for _, t, _ in recs]
    if not types or types[0] != LOG_BOOT:
        fail("system.log does not start with the boot record: %r" % types)
    downs = [r for r in recs if r[1] in (LOG_SHUTDOWN, LOG_SHUTDOWN_FLAG)]
    if not downs or downs[-1][2] < secs[-1] - 2:
        fail("system.log has no shutdown record at the end: %r" % recs)
    if [i for i, _, _ in recs] != list(range(len(recs))):
        fail("system.log record numbers %r" % [i for i, _, _ in recs])
    print("drive: %d normal and %d event recordings, %d s recorded, shock at %d, %d driving records, "
          "system.log types %r" % (len(normal), len(event), len(secs), trig, len(drv), types))
    run.done()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""End to end: parking mode with the G-sensor quiet for the (shortened) parking duration.
  parking.scn (an RZ6 with parking recording, record type 1): the normal recording goes on at the
    full rate while driving and holds key frames only once parked, every recording whole and
    decoding;
  parking_shutdown.scn (a Pavon, which shuts down when parked): the recorder ends for a power-off
    with the shutdown mode "gsensor", its recordings closed, system.log whole; the board does
    not start again.

  e2e_parking_test.py --recorder PATH --peer PATH --ffprobe PATH --scenario parking|parking_shutdown
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Run, args, check_recording, fail, host_stalls, rate_seconds  # noqa: E402
from mdt_reader import REC_VIDEO, read_log_records  # noqa: E402
import run_report  # noqa: E402

KEY = 2
LOG_BOOT = 1


def main():
    a = args({"--scenario": {"required": True, "choices": ["parking", "parking_shutdown"]}})
    run = Run("dr-e2e-park-")
    r = run.play(a, a.scenario + ".scn")
    items = run_report.recordings(run.root, slots=(0,))
    if not items:
        fail("no recording")
    frames = []
    for it in items:
        recs = check_recording(it["path"], a.ffprobe)
        frames += [(f.time, f.ftype) for f in recs if f.rtype == REC_VIDEO and f.chan == 0]
    if a.scenario == "parking":
        # Full rate while driving; from the switch on key frames only, to the end.
        per_sec = {}
        for t, ftype in frames:
            per_sec.setdefault(t, []).append(ftype)
        secs = sorted(per_sec)
        full = [t for t in secs[1:-1] if len(per_sec[t]) == 10]
        first_non_key_free = next((i for i in range(len(secs))
                                   if all(x == KEY for s in secs[i:] for x in per_sec[s])), None)
        if len(full) < 5 or first_non_key_free is None:
            fail("no full-rate driving part or no key-frame-only parking part: %r" % [
                len(per_sec[t]) for t in secs])
        parked = secs[first_non_key_free:]
        # Driving: every whole second at the full rate up to the switch (the second of the switch
        # may be cut), but where the camera itself reported that the host did not run it.
        stalls = host_stalls(run.output())
        bad, excused = rate_seconds([t for t, _ in frames if t < parked[0]], 10, stalls)
        if bad:
            fail("frames per second while driving (second, frames): %r; host stalls %r" % (bad, stalls))
        if excused:
            print("seconds short while the host did not run the board (second, frames): %r" % excused)
        if len(parked) < 8 or parked[-1] - parked[0] < 8:
            fail("parked part of %d seconds with frames: %r" % (len(parked), parked))
        print("parking: %d full-rate seconds, then key frames only over %d s (%d frames)" % (
            len(full), parked[-1] - parked[0] + 1, sum(len(per_sec[t]) for t in parked)))
    else:
        if "boots: 1 (1: power-off (G-sensor parking shutdown, shutdown mode gsensor)" not in r.stdout:
            fail("not a G-sensor parking power-off: %s" % [l for l in r.stdout.splitlines() if l.startswith("boots")])
        with open(run.path("/proc/shutdown_mode")) as f:
            if f.read().strip() != "gsensor":
                fail("shutdown mode is not gsensor")
        # A Pavon writes no shutdown record; its log stays whole, the boot record first.
        recs = read_log_records(run.path("/mnt/mmc0/log/system.log"))
        if not recs or recs[0][1] != LOG_BOOT:
            fail("system.log after the parking shutdown: %r" % recs)
        print("parking shutdown: %d recordings closed, shutdown mode gsensor" % len(items))
    run.done()


if __name__ == "__main__":
    main()

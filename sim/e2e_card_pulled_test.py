#!/usr/bin/env python3
"""End to end: the primary card pulled while recording (sim/scenarios/card_pulled.scn). The
recorder sees the card go, stops recording and raises the card alert; every recording closed
before the pull stays whole and decodes, the one open at the pull is readable up to its last
frame; once the recorder has seen the pull nothing more is written to the slot (not by the
shutdown either) and no file is made there after the pull; the next start on the card put back
records again.

  e2e_card_pulled_test.py --recorder PATH --peer PATH --ffprobe PATH
"""

import glob
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Run, args, check_recording, fail  # noqa: E402


def slot_files(base):
    """Every file of card slot 0 under a root or snapshot: {relative path: content digest}."""
    top = os.path.join(base, "mnt/mmc0")
    out = {}
    for p in glob.glob(os.path.join(top, "**"), recursive=True):
        if os.path.isfile(p):
            with open(p, "rb") as f:
                out[os.path.relpath(p, top)] = hashlib.sha1(f.read()).hexdigest()
    return out


def main():
    a = args()
    run = Run("dr-e2e-pull-")
    run.play(a, "card_pulled.scn")
    out = run.output(1)
    pull = out.find("Detect SD Card Changing. Error Process Start!!")
    if pull < 0 or "Record Status Change : [Off]" not in out[pull:]:
        fail("the recorder did not stop recording on the pull")

    pulled = run.path("/sim/snapshot/pulled")
    files = sorted(glob.glob(os.path.join(pulled, "mnt/mmc0/media/*/*/*/*.mdt")))
    if not files:
        fail("no recording on the card at the pull")
    for p in files[:-1]:
        check_recording(p, a.ffprobe)
    check_recording(files[-1], a.ffprobe, closed=False)

    at_pull = slot_files(pulled)
    idle = slot_files(run.path("/sim/snapshot/idle"))
    stopped = slot_files(run.path("/sim/snapshot/stopped"))
    made = sorted(set(stopped) - set(at_pull))
    if made:
        fail("files made on the slot after the pull: %r" % made)
    changed = sorted(k for k in stopped if idle.get(k) != stopped[k])
    if changed:
        fail("written to the slot after the recorder saw the pull: %r" % changed)

    # The next start on the card put back: a new recording, whole and closed.
    out2 = run.output(2)
    if "Record Status Change : [ON]" not in out2:
        fail("the start on the card put back did not record")
    new = [p for p in glob.glob(run.path("/mnt/mmc0/media/*/*/*/*.mdt"))
           if os.path.relpath(p, run.path("/mnt/mmc0")) not in at_pull]
    if not new:
        fail("no new recording after the card went back in")
    for p in new:
        check_recording(p, a.ffprobe)
    print("card pulled: %d recordings at the pull, slot untouched after it, %d new after the card went back"
          % (len(files), len(new)))
    run.done()


if __name__ == "__main__":
    main()

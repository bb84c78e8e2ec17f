#!/usr/bin/env python3
"""End to end: the recorder on the simulated board writes .mdt recordings whose front video
stream, pulled out by this reader of the recording format (written from the format's tables,
not with the recorder's code), ffprobe decodes with the expected frame count, size and rate;
and the audio blocks are there as the settings ask.

  e2e_recording_test.py --recorder PATH --peer PATH --ffprobe PATH [--rear]

With --rear the rear camera records too (sim/scenarios/rec_media_two.scn): its stream, 720 x 480
from a capture whose lines are 736 bytes long, decodes as well. Each camera's recording holds ten
frames in every whole second; a second the simulated camera itself reports it missed (a host
stall: the host did not run the recorder) is excused and named. --scenario plays another scenario
of the same recording (e.g. one that stops the recorder for a while).
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_common import held_drops, host_stalls, rate_seconds  # noqa: E402
from mdt_reader import MdtError, probe_h264, read_mdt  # noqa: E402


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--ffprobe", default="ffprobe")
    ap.add_argument("--rear", action="store_true")
    ap.add_argument("--scenario", default=None)
    args = ap.parse_args()

    top = tempfile.mkdtemp(prefix="dr-e2e-rec-")
    root = os.path.join(top, "root")
    scn = args.scenario or os.path.join(HERE, "scenarios", "rec_media_two.scn" if args.rear else "rec_media.scn")
    run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", args.recorder,
                          "--peer", args.peer, "--scenario", scn, "--root", root, "--keep", "--quiet"])
    if run.returncode != 0:
        fail("the recording run failed (%d)" % run.returncode)

    files = sorted(glob.glob(os.path.join(root, "mnt/mmc0/media/normal/*/*/*.mdt")))
    if not files:
        fail("no recording under %s/mnt/mmc0/media/normal" % root)
    video, audio, times, rear, rear_times = [], [], [], [], []
    entry = None
    for path in files:
        try:
            entry, records = read_mdt(path)
        except MdtError as e:
            fail(str(e))
        seen_key = False
        for r in records:
            rtype, kind, chan, ftype, w, h, t, payload = r.rtype, r.kind, r.chan, r.ftype, r.w, r.h, r.time, r.payload
            if rtype == 1 and kind == 5 and chan == 0:
                if (w, h) != (320, 240):
                    fail("front frame of %dx%d" % (w, h))
                if not seen_key and ftype != 2:
                    fail("%s: front video starts with a non-key frame" % path)
                seen_key = True
                video.append(payload)
                times.append(t)
            elif rtype == 1 and kind == 5 and chan == 1:
                if (w, h) != (720, 480):
                    fail("rear frame of %dx%d" % (w, h))
                rear_times.append(t)
                if rear or ftype == 2:
                    rear.append(payload)
            elif rtype == 2:
                if kind != 11 or len(payload) != 800:
                    fail("audio record of kind %d with %d bytes" % (kind, len(payload)))
                audio.append(payload)
    if entry[:2] != (320, 240) or entry[3] != 10:
        fail("front channel entry %r" % (entry,))
    if len(video) < 50:
        fail("only %d front frames in %d files" % (len(video), len(files)))
    # Ten frames in each whole second (the first and last seconds may be cut), but where the
    # camera itself reported that the host did not run it.
    with open(os.path.join(root, "sim/recorder.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    cams = [("front", times, "/dev/video0")] + ([("rear", rear_times, "/dev/video1")] if args.rear else [])
    for name, secs, dev in cams:
        stalls = host_stalls(log, dev)
        bad, excused = rate_seconds(secs, 10, stalls)
        if bad:
            fail("%s frames per second: seconds %r hold (second, frames) %r; host stalls %r; "
                 "frames the camera dropped while the recorder held its buffers %r" % (
                     name, (min(secs), max(secs)), bad, stalls, held_drops(log, dev)))
        if excused:
            print("%s: seconds short while the host did not run the board (second, frames): %r; host stalls %r" % (
                name, excused, stalls))
    if len(audio) < 50:
        fail("only %d audio blocks" % len(audio))

    try:
        s = probe_h264(args.ffprobe, video, os.path.join(root, "front.h264"))
    except MdtError as e:
        fail(str(e))
    print("front stream: %s, %d files, %d frames, %d audio blocks" % (s, len(files), len(video), len(audio)))
    if args.rear:
        if len(rear) < 50:
            fail("only %d rear frames" % len(rear))
        try:
            r = probe_h264(args.ffprobe, rear, os.path.join(root, "rear.h264"))
        except MdtError as e:
            fail(str(e))
        print("rear stream: %s, %d frames" % (r, len(rear)))
        if r["codec_name"] != "h264" or (r["width"], r["height"]) != (720, 480):
            fail("ffprobe sees %r for the rear" % r)
        if int(r["nb_read_frames"]) != len(rear):
            fail("ffprobe decoded %s rear frames of %d" % (r["nb_read_frames"], len(rear)))
    if s["codec_name"] != "h264" or (s["width"], s["height"]) != (320, 240):
        fail("ffprobe sees %r" % s)
    if int(s["nb_read_frames"]) != len(video):
        fail("ffprobe decoded %s frames of %d" % (s["nb_read_frames"], len(video)))
    if s["r_frame_rate"] != "10/1":
        fail("rate %s" % s["r_frame_rate"])
    if not os.environ.get("DR_SIM_KEEP"):
        shutil.rmtree(top)
    print("ok")


if __name__ == "__main__":
    main()

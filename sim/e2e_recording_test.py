#!/usr/bin/env python3
"""End to end: the recorder on the simulated board writes .mdt recordings whose front video
stream, pulled out by this reader of the recording format (written from the format's tables,
not with the recorder's code), ffprobe decodes with the expected frame count, size and rate;
and the audio blocks are there as the settings ask.

  e2e_recording_test.py --recorder PATH --peer PATH --ffprobe PATH
"""

import argparse
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

FILE_HEADER = 36
DATA_HEADER = 234
RECORD = 117
MDT_ID = 0xF2EF00AA
DATA_ID = 0xE2EF00AA
FRAME_ID = 0xE1EF00AA


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def read_mdt(path):
    """The data header's front channel entry and every frame record: (type, kind, channel,
    frame type, width, height, time, ms, payload)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < FILE_HEADER + DATA_HEADER:
        fail("%s: %d bytes, shorter than its headers" % (path, len(data)))
    ident, version = struct.unpack_from("<IB", data, 0)
    if ident != MDT_ID or version != 2 or data[22:25] != b"mdt":
        fail("%s: not a data file (%#x, %d, %r)" % (path, ident, version, data[22:25]))
    ident, = struct.unpack_from("<I", data, FILE_HEADER)
    if ident != DATA_ID:
        fail("%s: data header id %#x" % (path, ident))
    dh = FILE_HEADER
    w0, h0, bps0, one, five, fps0 = struct.unpack_from("<HHIBBB", data, dh + 134)
    records = []
    pos = FILE_HEADER + DATA_HEADER
    while pos + RECORD <= len(data):
        sid, ver, rtype, off, length, t = struct.unpack_from("<IB3xBIII", data, pos)
        if sid != FRAME_ID or ver != 4:
            fail("%s: bad record at %d (%#x, %d)" % (path, pos, sid, ver))
        if off != pos + RECORD:
            fail("%s: record at %d points its payload to %d" % (path, pos, off))
        ms, = struct.unpack_from("<H", data, pos + 25)
        kind, chan, ftype, w, h = struct.unpack_from("<BBBHH", data, pos + 35)
        if off + length > len(data):
            break  # the file was cut while written
        records.append((rtype, kind, chan, ftype, w, h, t, ms, data[off:off + length]))
        if rtype == 5:
            break
        pos = off + length
    return (w0, h0, bps0, fps0), records


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--ffprobe", default="ffprobe")
    args = ap.parse_args()

    top = tempfile.mkdtemp(prefix="dr-e2e-rec-")
    root = os.path.join(top, "root")
    scn = os.path.join(HERE, "scenarios", "rec_media.scn")
    run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", args.recorder,
                          "--peer", args.peer, "--scenario", scn, "--root", root, "--keep", "--quiet"])
    if run.returncode != 0:
        fail("the recording run failed (%d)" % run.returncode)

    files = sorted(glob.glob(os.path.join(root, "mnt/mmc0/media/normal/*/*/*.mdt")))
    if not files:
        fail("no recording under %s/mnt/mmc0/media/normal" % root)
    video, audio, times = [], [], []
    entry = None
    for path in files:
        entry, records = read_mdt(path)
        seen_key = False
        for rtype, kind, chan, ftype, w, h, t, ms, payload in records:
            if rtype == 1 and kind == 5 and chan == 0:
                if (w, h) != (320, 240):
                    fail("front frame of %dx%d" % (w, h))
                if not seen_key and ftype != 2:
                    fail("%s: front video starts with a non-key frame" % path)
                seen_key = True
                video.append(payload)
                times.append(t)
            elif rtype == 2:
                if kind != 11 or len(payload) != 800:
                    fail("audio record of kind %d with %d bytes" % (kind, len(payload)))
                audio.append(payload)
    if entry[:2] != (320, 240) or entry[3] != 10:
        fail("front channel entry %r" % (entry,))
    if len(video) < 50:
        fail("only %d front frames in %d files" % (len(video), len(files)))
    # Ten frames in every whole second (the first and last seconds may be cut).
    per_sec = {}
    for t in times:
        per_sec[t] = per_sec.get(t, 0) + 1
    inner = [per_sec[t] for t in sorted(per_sec)[1:-1]]
    if not inner or any(n != 10 for n in inner):
        fail("frames per second %r" % inner)
    if len(audio) < 50:
        fail("only %d audio blocks" % len(audio))

    stream = os.path.join(root, "front.h264")
    with open(stream, "wb") as f:
        for p in video:
            f.write(p)
    probe = subprocess.run([args.ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames,r_frame_rate", "-of", "json", stream],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        fail("ffprobe: " + probe.stderr)
    s = json.loads(probe.stdout)["streams"][0]
    print("front stream: %s, %d files, %d frames, %d audio blocks" % (s, len(files), len(video), len(audio)))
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

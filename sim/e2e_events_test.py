#!/usr/bin/env python3
"""End to end: events on the simulated board, which records event recordings only (record type 2)
and reports events to the fleet service (service type 1). The G-sensor device plays a shock; later
the junction box holds its first alarm input active for two seconds. Each event must make one
event recording that holds exactly its pre- and post-event seconds (read with the tests' own
reader of the format, its video decoded with ffprobe), and the network program must hear of the
shock: the event word at once, the merged notification a second later, the network clip once it
is closed; of the alarm input only the event words (it is no network event)
(sim/scenarios/ev_shock.scn).

  e2e_events_test.py --recorder PATH --peer PATH --ffprobe PATH
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_common import host_stalls, in_stall  # noqa: E402
from mdt_reader import REC_END, REC_GSENSOR, REC_VIDEO, MdtError, probe_h264, read_mdt  # noqa: E402

SCENARIO = os.path.join(HERE, "scenarios", "ev_shock.scn")
# Event bits of the shock (event id 23) in the event word's low word and in a notification.
DEVENT_GS_SHOCK = 0x40
# High word of the event word once the recorder writes (0x40), with the G-sensor group (0x100).
HIGH_WRITING = 0x40
HIGH_GSENSOR_WRITING = 0x140
# Low word of the event word for alarm input 1 (event id 8): the alarm-input bit and input 1's bit.
ALARM_IN1_WORD = 0x2 | 1 << 16


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def scenario_setting(key):
    with open(SCENARIO, encoding="utf-8") as f:
        for line in f:
            w = line.split("#", 1)[0].split()
            if len(w) == 4 and w[0] == "setting" and w[2] == key:
                return int(w[3])
    fail("%s sets no %s" % (SCENARIO, key))


def peer_messages(root):
    """The messages the network program logged: (message id, dict of its key=value fields)."""
    out = []
    with open(os.path.join(root, "sim/net_peer.log"), encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.search(r" RX id=(\d+) (.*)$", line)
            if m:
                out.append((int(m.group(1)), dict(re.findall(r"(\w+)=(\S+)", m.group(2)))))
    return out


def check_recording(ffprobe, root, path, what, first, last, pre, post):
    """One closed event recording of the event triggered from FIRST to LAST (seconds)."""
    if not os.path.isfile(path[:-1] + "x"):
        fail("%s: no index file" % path)
    try:
        _, records = read_mdt(path)
    except MdtError as e:
        fail(str(e))
    if not records or records[-1].rtype != REC_END:
        fail("%s: no end record (not closed)" % path)
    video = [r for r in records if r.rtype == REC_VIDEO and r.chan == 0]
    gsnr = [r for r in records if r.rtype == REC_GSENSOR]
    if not video or video[0].ftype != 2:
        fail("%s: front video missing or not starting with a key frame" % path)
    want = list(range(first - pre, last + post + 1))
    # Seconds in which the simulated camera itself was not run by the host may be short or absent.
    with open(os.path.join(root, "sim/recorder.log"), encoding="utf-8", errors="replace") as f:
        stalls = host_stalls(f.read())
    stalled = {t for t in want if in_stall(t, stalls)}
    per_sec = {}
    for r in video:
        per_sec[r.time] = per_sec.get(r.time, 0) + 1
    if set(per_sec) - set(want) or set(want) - stalled - set(per_sec):
        fail("%s recording: front video seconds %r around %d, expected %d..%d (%d s before, %d s after)" % (
            what, [t - first for t in sorted(per_sec)], first, -pre, last - first + post, pre, post))
    # The full rate in every second (the first may begin a little late, at its key frame), never more.
    if any(n > 10 for n in per_sec.values()) or any(per_sec[t] != 10 for t in want[1:] if t not in stalled):
        fail("%s recording: front frames per second %r" % (what, [per_sec.get(t, 0) for t in want]))
    short = [(t - first, per_sec.get(t, 0)) for t in sorted(stalled) if per_sec.get(t, 0) < 10]
    if short:
        print("%s recording: seconds short while the host did not run the board (second, frames): %r" % (
            what, short))
    gsec = {r.time for r in gsnr}
    if gsec - set(want) or set(want) - stalled - gsec:
        fail("%s recording: G-sensor seconds %r around %d, expected %d..%d" % (
            what, sorted({r.time - first for r in gsnr}), first, -pre, last - first + post))
    try:
        s = probe_h264(ffprobe, [r.payload for r in video], path + ".h264")
    except MdtError as e:
        fail(str(e))
    if s["codec_name"] != "h264" or int(s["nb_read_frames"]) != len(video):
        fail("%s recording: ffprobe sees %r, %d frames written" % (what, s, len(video)))
    print("%s recording %s: seconds %d..%d around %d, %d front frames (ffprobe: %s %sx%s, %s frames), "
          "%d G-sensor records" % (what, os.path.basename(path), -pre, last - first + post, first, len(video),
                                   s["codec_name"], s["width"], s["height"], s["nb_read_frames"], len(gsnr)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--ffprobe", default="ffprobe")
    args = ap.parse_args()
    pre_setting = scenario_setting("EVTREC_PRE")
    post = scenario_setting("EVTREC_POST")
    # The settings keep the pre-event time one second short: the trigger's own second is the last
    # second before the event.
    pre = max(pre_setting - 1, 0)

    top = tempfile.mkdtemp(prefix="dr-e2e-ev-")
    root = os.path.join(top, "root")
    run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", args.recorder,
                          "--peer", args.peer, "--scenario", SCENARIO, "--root", root, "--keep", "--quiet"])
    if run.returncode != 0:
        fail("the event run failed (%d)" % run.returncode)

    # 1. The event word of the shock, sent at once: low word the shock bit, high word G-sensor
    # group in the write phase. Its time is the trigger's second.
    msgs = peer_messages(root)
    words = [f for i, f in msgs if i == 6 and int(f["flags"], 16) & 0xFFFFFFFF == DEVENT_GS_SHOCK]
    if len(words) != 1:
        fail("%d event words of a shock (low word 0x40), expected 1" % len(words))
    word = int(words[0]["flags"], 16)
    if word >> 32 != HIGH_GSENSOR_WRITING:
        fail("event word %016x: high word %#x, expected %#x" % (word, word >> 32, HIGH_GSENSOR_WRITING))
    trig = int(words[0]["time"])
    print("shock raised at %d, event word %016x" % (trig, word))

    # 2. The merged notification of that second: the shock bit in both event words, the trigger's
    # second, milliseconds 0; after the event word. The only one: an alarm input is no network event.
    notes = [(n, f) for n, (i, f) in enumerate(msgs) if i == 12]
    if len(notes) != 1:
        fail("%d event notifications, expected 1" % len(notes))
    n, note = notes[0]
    info, ntype = int(note["info"], 16), int(note["type"], 16)
    if info != DEVENT_GS_SHOCK or ntype != DEVENT_GS_SHOCK:
        fail("notification info %#x type %#x, expected the shock bit %#x alone" % (info, ntype, DEVENT_GS_SHOCK))
    if int(note["time"]) != trig or int(note["msec"]) != 0:
        fail("notification time %s.%s, expected %d.0" % (note["time"], note["msec"], trig))
    if n < msgs.index((6, words[0])):
        fail("the notification came before the event word")

    # 3. The network clip of the shock (the only one): closed, renamed to .mdt, announced with the
    # trigger's second and the shock bit; it is there and ends with its end record.
    clips = [f for i, f in msgs if i == 13]
    if len(clips) != 1:
        fail("%d network clip notices, expected 1" % len(clips))
    clip = clips[0]["path"]
    if not re.fullmatch(r"/mnt/mmc0/tmp/work/\d{8}_\d{6}_\d{3}\.mdt", clip) or not os.path.isfile(root + clip):
        fail("network clip %s: not a clip name, or no such file" % clip)
    if int(clips[0]["time"]) != trig or int(clips[0]["type"], 16) != DEVENT_GS_SHOCK:
        fail("network clip time %s type %s, expected %d and %#x" % (clips[0]["time"], clips[0]["type"], trig,
                                                                   DEVENT_GS_SHOCK))
    try:
        _, clip_records = read_mdt(root + clip)
    except MdtError as e:
        fail(str(e))
    if not clip_records or clip_records[-1].rtype != REC_END:
        fail("network clip %s has no end record" % clip)

    # 4. The alarm input's event words: one a second while the input is held, each with the input's
    # bits and the write phase.
    alarms = [f for i, f in msgs if i == 6 and int(f["flags"], 16) & 0xFFFFFFFF == ALARM_IN1_WORD]
    if not alarms or any(int(f["flags"], 16) >> 32 != HIGH_WRITING for f in alarms):
        fail("alarm input event words %r" % [f["flags"] for f in alarms])
    alarm_secs = [int(f["time"]) for f in alarms]
    if alarm_secs != list(range(alarm_secs[0], alarm_secs[0] + len(alarm_secs))) or len(alarm_secs) > 3:
        fail("alarm input raised at %r: not once a second for the two seconds held" % alarm_secs)
    print("alarm input raised at %r" % alarm_secs)

    # 5. The event recordings: one pair per event in the event folder, none in the normal folder
    # (record type 2 records events only). Each holds every second from its first trigger's pre
    # window to its last trigger's post window, and nothing outside; its video decodes.
    normal = glob.glob(os.path.join(root, "mnt/mmc0/media/normal/*/*/*.mdt"))
    if normal:
        fail("record type 2 made normal recordings: %s" % normal)
    files = sorted(glob.glob(os.path.join(root, "mnt/mmc0/media/event/*/*/*.mdt")))
    if len(files) != 2:
        fail("%d event recordings, expected 2 (shock, alarm input): %s" % (len(files), files))
    check_recording(args.ffprobe, root, files[0], "shock", trig, trig, pre, post)
    check_recording(args.ffprobe, root, files[1], "alarm input", alarm_secs[0], alarm_secs[-1], pre, post)
    if not os.environ.get("DR_SIM_KEEP"):
        shutil.rmtree(top)
    print("ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""End to end: the real net_zlx uploads to the fleet test server (sim/fleet_server.py) on the
simulated board (sim/scenarios/zlx/upload_shock.scn, its @FLEET_URL@ filled in here). Drive
packets flow from the recorder into net_zlx's live drive files; a shock played by the G-sensor
device becomes an event chunk file, whose close writes the live drive file and starts an upload
pass. The server must decode both uploads, their data chains included:
  - the event upload: G-sensor records of the pre-event seconds (phase 1) and of the post-event
    seconds (phase 2), each payload offset pointing past its record, the event's time between them;
  - the drive upload: the live drive file's seconds, each once and in order, from the engine-on
    time to at most the event window's end;
  - the uploaded event file is gone from the work folder.

  e2e_zlx_upload_test.py --recorder PATH --peer PATH --net-zlx PATH
"""

import argparse
import calendar
import json
import os
import shutil
import subprocess
import sys
import tempfile

from e2e_common import server_requests as requests  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIO = os.path.join(HERE, "scenarios", "zlx", "upload_shock.scn")
REC_GSENSOR = 4
# Struct ids the drive chain may hold (one-second record, feature head, record made of a head).
DRIVE_IDS = {"e5ef01aa", "e5ef03aa", "e5ef00aa"}

# The server's settings: notices on, drive interval 2, one picture, short time-outs.
INITIALIZE = {"config": {"timing": {"interval": 1, "event": 1, "manual_rec": 1, "system_off": 0,
                                    "system_error": 1},
                         "interval": 15, "drv_interval": 2, "image_count": 1, "network_timeout": 30,
                         "retry_count": 3, "health_interval": 600, "health_retry_interval": 3,
                         "unit_transfer_size": 0, "max_transfer_size": 128},
              "commands": []}


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def start_server(top):
    log = os.path.join(top, "fleet.log")
    scenario = os.path.join(top, "fleet_scenario.json")
    with open(scenario, "w") as f:
        json.dump({"/api/initialize": [{"initialize": INITIALIZE}]}, f)
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fleet_server.py"), "--log", log,
                             "--scenario", scenario], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("READY "):
        proc.kill()
        fail("the fleet test server did not start: %r" % line)
    return proc, log, int(line.split()[1])


def epoch(dt):
    """Seconds since the epoch of a decoded date-time (local time with its UTC offset)."""
    local = calendar.timegm((dt["year"], dt["month"], dt["day"], dt["hour"], dt["minute"], dt["second"]))
    return local - dt["gmt_offset"] * 60


def check_event(up):
    chain = up["event_chain"]["records"]
    gs = [r for r in chain if r["type"] == REC_GSENSOR]
    pre = [r["time"] for r in gs if r["phase"] == 1]
    post = [r["time"] for r in gs if r["phase"] == 2]
    if not pre or not post:
        fail("event upload: G-sensor records of phases %r, expected pre (1) and post (2) seconds" %
             sorted({r["phase"] for r in gs}))
    if max(pre) > min(post):
        fail("event upload: pre-event seconds %r after post-event seconds %r" % (pre, post))
    times = [r["time"] for r in chain]
    if times != sorted(times):
        fail("event upload: records not in time order: %r" % times)
    event = epoch(up["decoded"]["event_data"]["event_time"])
    if not min(pre) <= event <= min(post):
        fail("event upload: event time %d outside its window %d..%d" % (event, min(pre), min(post)))
    images = up["event_images"]
    print("event upload: %d G-sensor records, seconds %d..%d around the event at %d (%d before, %d after), "
          "%d picture(s), %d data bytes" % (len(gs), min(times), max(times), event, len(set(pre)), len(set(post)),
                                            len(images), len(up["decoded"]["event_data"]["data"]) // 2))
    return max(post)


def check_drive(up, window_end):
    chain = up["drive_chain"]
    if not chain:
        fail("drive upload without records")
    bad = [r["id"] for r in chain if r["id"] not in DRIVE_IDS]
    if bad:
        fail("drive upload: unexpected records %r" % bad)
    # Without a drive-data kind from the server every extended second goes: each second once.
    times = [r["time"] for r in chain]
    if times != list(range(times[0], times[-1] + 1)):
        fail("drive upload: seconds not one after the other: %r" % times)
    engine_on = epoch(up["decoded"]["driving_data"]["start_time"])
    if times[0] < engine_on or times[-1] > window_end:
        fail("drive upload: seconds %d..%d outside the drive from %d to the event window's end %d" % (
            times[0], times[-1], engine_on, window_end))
    print("drive upload: %d records (%s), seconds %d..%d, engine on at %d" % (
        len(chain), ", ".join(sorted({r["id"] for r in chain})), times[0], times[-1], engine_on))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--net-zlx", required=True)
    args = ap.parse_args()
    top = tempfile.mkdtemp(prefix="dr-e2e-zlx-")
    server, log, port = start_server(top)
    try:
        with open(SCENARIO) as f:
            text = f.read().replace("@FLEET_URL@", "http://127.0.0.1:%d" % port)
        scn = os.path.join(top, "upload_shock.scn")
        with open(scn, "w") as f:
            f.write(text)
        root = os.path.join(top, "root")
        run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder",
                              args.recorder, "--peer", args.peer, "--net-zlx", args.net_zlx, "--scenario", scn,
                              "--root", root, "--keep", "--quiet"])
        reqs = requests(log)
        print("fleet server received: %s" % ", ".join(r["path"] for r in reqs))
        if run.returncode != 0:
            fail("the upload run failed (%d)" % run.returncode)
        broken = [(r["path"], r.get("error") or r.get("chain_error")) for r in reqs
                  if r.get("error") or r.get("chain_error")]
        if broken:
            fail("requests the server could not decode: %r" % broken)
        paths = [r["path"] for r in reqs]
        if "/api/initialize" not in paths:
            fail("no initialize")
        events = [r for r in reqs if r["path"] == "/api/uploadEvent"]
        drives = [r for r in reqs if r["path"] == "/api/uploadDriveData" and r["decoded"]["no_data"] == 0
                  and r["drive_chain"]]
        if len(events) != 1:
            fail("%d event uploads, expected 1" % len(events))
        if not drives:
            fail("no drive upload with data")
        window_end = check_event(events[0])
        check_drive(drives[0], window_end)
        work = os.path.join(root, "tmp/network/work")
        left = [n for n in os.listdir(work) if n.endswith(".event")] if os.path.isdir(work) else []
        if left:
            fail("event files left after their upload: %r" % left)
    finally:
        server.kill()
        server.wait()
    if not os.environ.get("DR_SIM_KEEP"):
        shutil.rmtree(top)
    print("ok")


if __name__ == "__main__":
    main()

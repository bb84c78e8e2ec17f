#!/usr/bin/env python3
"""End to end: the real net_zlx4 with the v4 fleet test server (sim/zlx4_server.py) over HTTPS on
the simulated board (sim/scenarios/zlx4/upload_full.scn, its @URL@ filled in here). The test
makes a CA and the server's certificate, puts the CA into the board's CA bundle once board-sim has
made the root, and hands the server's commands out as the request log shows the run getting there.
The server's decoded log is then checked against the card:
  - every call decoded, none refused; one Initialize per boot of net_zlx4, the offline upload
    the first upload after it (a command's calls or a live-track report may come between its
    files): boot 1's card drive files whole, then (the server's last drive-data time set to the
    event's) only the newer records of the files still reaching past it;
  - drive batches hold seconds the card's drive files hold, in order, none sent twice;
  - the shock's event clip: once, with its pictures, its time within boot 2's drive, its file gone;
  - the snapshot and the system log (records byte for byte those of the card's system.log), then
    the settings, installed on the card by the recorder, then the firmware, fetched whole, reported
    done and moved by the recorder into the card's program folder, its work file gone.

  e2e_zlx4_test.py --recorder PATH --peer PATH --net-zlx4 PATH
"""

import argparse
import calendar
import glob
import gzip
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import board_sim  # noqa: E402
from e2e_common import make_test_ca, server_requests as requests  # noqa: E402
from mdt_reader import read_drv_times  # noqa: E402

SCENARIO = os.path.join(HERE, "scenarios", "zlx4", "upload_full.scn")
CA_BUNDLE = "etc/pki/tls/certs/ca-bundle.crt"
FW_NAME = "RZ5_9.9.9.img"
VEHICLE = "ZLX4CAR7"


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def epoch(dt):
    """Seconds since the epoch of a decoded date-time (local time with its UTC offset in minutes)."""
    return calendar.timegm((dt["year"], dt["month"], dt["day"], dt["hour"], dt["minute"], dt["second"])) - \
        dt["gmt_offset"] * 60


def command(name, seq, data=0, arg=None):
    c = {"cmd": name, "seq": seq, "data": data}
    if arg is not None:
        c["arg"] = arg
    return c


class Conductor(threading.Thread):
    """Follows the run: puts the server's CA into the board root as soon as board-sim has made it,
    then hands the server's commands out at their moments (the request log says when): the first
    three once the event clip is in, the firmware once the next boot has introduced itself."""

    def __init__(self, top, root, log, scenario, server_json, fw_url, fw):
        super().__init__(daemon=True)
        self.dir = top
        self.root, self.log, self.scenario, self.json = root, log, scenario, server_json
        self.fw_url, self.fw = fw_url, fw
        self.stop = threading.Event()
        self.error = None
        self.offline_from = None

    def run(self):
        try:
            self.follow()
        except Exception as e:  # noqa: BLE001 -- reported by the main thread
            self.error = repr(e)

    def follow(self):
        with open(os.path.join(self.dir, "ca.crt")) as f:
            ca = f.read()
        card_setting = os.path.join(self.root, "mnt/mmc0/config/setting.ini")
        while not self.stop.is_set() and not os.path.exists(os.path.join(self.root, "sim/recorder.log")):
            time.sleep(0.02)
        os.makedirs(os.path.dirname(os.path.join(self.root, CA_BUNDLE)), exist_ok=True)
        with open(os.path.join(self.root, CA_BUNDLE), "w") as f:
            f.write(ca)
        stage = 0
        while not self.stop.wait(0.1):
            reqs = requests(self.log)
            if stage == 0 and any(r["path"] == "/UploadEvent" and r["status"] == 200 for r in reqs):
                self.json["commands"] = [command("UPLOADSNAPSHOT", 1, 1), command("UPLOADSYSTEMLOG", 2)]
                # The next boot's Initialize: drive data uploaded up to the event, so its offline
                # upload sends this boot's card file from the event on only.
                event = next(r for r in reqs if r["path"] == "/UploadEvent")
                self.offline_from = epoch(event["decoded"]["event_time"])
                t = time.gmtime(self.offline_from)
                self.json["LastDrvUploadTime"] = {"year": t.tm_year, "month": t.tm_mon, "day": t.tm_mday,
                                                  "hour": t.tm_hour, "minute": t.tm_min, "second": t.tm_sec,
                                                  "dst": 0, "gmt_offset": 0}
                write_json(self.scenario, self.json)
                stage = 1
            done = {r["decoded"]["cmd"] for r in reqs if r["path"] == "/CommandComplete"}
            cmds = {r["path"] for r in reqs if r["path"] in ("/UploadSnapshot", "/UploadSystemLog")}
            batch = any(r["path"] == "/UploadDriveData" and BATCH_NAME.match(r["decoded"]["file_name"] or "")
                        for r in reqs)
            if stage == 1 and len(cmds) == 2 and batch:
                # The settings the card holds now (this boot's), with one value changed; the
                # recorder installs them and reboots.
                with open(card_setting, encoding="utf-8", errors="replace", newline="") as f:
                    setting = f.read()
                new = board_sim.ini_apply(setting, [("SYSTEM_INFO", "VEHICLE_ID", VEHICLE)]).encode()
                self.json["commands"].append(command("DOWNLOADSETTING", 3, arg={
                    "vehicle_id": "", "driver_id": "", "setting": new.hex()}))
                write_json(self.scenario, self.json)
                stage = 2
            # Not before the next boot: the settings' reboot ends this boot's net_zlx4.
            if stage == 2 and 4 in done and sum(r["path"] == "/Initialize" for r in reqs) >= 2:
                self.json["commands"].append(command("DOWNLOADFW", 4, arg={
                    "url": self.fw_url, "name": FW_NAME, "size": len(self.fw),
                    "md5": hashlib.md5(self.fw).hexdigest().upper()}))
                write_json(self.scenario, self.json)
                stage = 3


def start_server(top, scenario):
    log = os.path.join(top, "zlx4.log")
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "zlx4_server.py"), "--log", log, "--scenario",
                             scenario, "--cert", os.path.join(top, "server.crt"), "--key",
                             os.path.join(top, "server.key")], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("READY "):
        proc.kill()
        proc.wait()
        fail("the v4 test server did not start: %r" % line)
    return proc, log, int(line.split()[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--net-zlx4", required=True)
    args = ap.parse_args()
    top = tempfile.mkdtemp(prefix="dr-e2e-zlx4-")
    make_test_ca(top)
    fw = os.urandom(150000)
    with open(os.path.join(top, "firmware.img"), "wb") as f:
        f.write(fw)
    scenario = os.path.join(top, "zlx4_scenario.json")
    # Drive batches every minute; a live track call every 3 s carries the commands out soon.
    server_json = {"netconfig": {"drv_interval": 60, "live_track_interval": 3, "network_timeout": 30,
                                 "retry_count": 3, "health_interval": 3, "health_retry_interval": 5},
                   "files": {"/fw/" + FW_NAME: os.path.join(top, "firmware.img")}, "commands": []}
    write_json(scenario, server_json)
    server, log, port = start_server(top, scenario)
    root = os.path.join(top, "root")
    conductor = Conductor(top, root, log, scenario, server_json, "https://127.0.0.1:%d/fw/%s" % (port, FW_NAME), fw)
    try:
        with open(SCENARIO) as f:
            text = f.read().replace("@URL@", "https://127.0.0.1:%d" % port)
        scn = os.path.join(top, "upload_full.scn")
        with open(scn, "w") as f:
            f.write(text)
        conductor.start()
        run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder",
                              args.recorder, "--peer", args.peer, "--net-zlx4", args.net_zlx4, "--scenario", scn,
                              "--root", root, "--keep", "--quiet", "--server-log", "zlx4=" + log])
        conductor.stop.set()
        conductor.join(5)
        reqs = requests(log)
        counts = {}
        for r in reqs:
            counts[r["path"]] = counts.get(r["path"], 0) + 1
        print("v4 server received: %s" % ", ".join("%s %d" % kv for kv in counts.items()))
        if conductor.error:
            fail("following the run: %s" % conductor.error)
        if run.returncode != 0:
            fail("the run failed (%d)" % run.returncode)
        check(root, reqs, fw, conductor.offline_from)
    finally:
        conductor.stop.set()
        server.kill()
        server.wait()
    if not os.environ.get("DR_SIM_KEEP"):
        shutil.rmtree(top)
    print("ok")


FILE_HEADER, DRIVE_HEADER = 0xE4EF00AA, 0xE6EF00AA
DRV_RECORD, DRV_RECORD_EX = 0xE5EF01AA, 0xE5EF03AA
LOG_HEADER, LOG_RECORD, LOG_MAGIC = 64, 64, b"KCCC"
BATCH_NAME = re.compile(r"^\d{8}_\d{6}\.drv$")
CARD_MADE = re.compile(r"Create File\[SD\]: /mnt/mmc0/driving/(\S+\.drv)")
CARD_NAME = re.compile(r"^\d{10}_\d{8}_\d{6}\.drv$")


def off_card(times, card, first):
    """The seconds of a drive batch (TIMES, in order) that the card's drive files (CARD, a set of
    seconds) lack; but for the boot's FIRST batch, those it begins with: the recorder hands every
    second to the network program and to the card only while recording is on, which a start
    turns on a little after its first second (later on a busy host). A batch with no second on
    the card lacks them all."""
    lead = next((i for i, t in enumerate(times) if t in card), len(times)) if first else 0
    return [t for t in times[lead:] if t not in card] if lead < len(times) else list(times)


def upload_times(req):
    """Record times of an UploadDriveData stream (gunzipped): file header, drive header, records."""
    data = gzip.decompress(bytes.fromhex(req["decoded"]["data"] or ""))
    if not data:
        return []
    if len(data) < 179 or struct.unpack_from("<I", data, 0)[0] != FILE_HEADER or \
            struct.unpack_from("<I", data, 36)[0] != DRIVE_HEADER:
        fail("%s: the upload stream does not start with its two headers" % req["decoded"]["file_name"])
    times, pos = [], 179
    while pos < len(data):
        ident = struct.unpack_from("<I", data, pos)[0] if pos + 96 <= len(data) else None
        if ident == DRV_RECORD:
            size = 127
        elif ident == DRV_RECORD_EX:
            size = 96 + struct.unpack_from("<h", data, pos + 82)[0]
        else:
            fail("%s: record %r at %d" % (req["decoded"]["file_name"], ident, pos))
        if pos + size > len(data):
            fail("%s: record at %d cut short" % (req["decoded"]["file_name"], pos))
        times.append(struct.unpack_from("<I", data, pos + 8)[0])
        pos += size
    return times


def by_boot(reqs):
    """The requests split at each Initialize (one stream loop per boot of the network program)."""
    boots = []
    for r in reqs:
        if r["path"] == "/Initialize":
            boots.append([])
        if not boots:
            fail("%s before the first Initialize" % r["path"])
        boots[-1].append(r)
    return boots


# Calls a server command makes (its completion, the uploads it asks for; the firmware fetch is a
# GET of /fw/).
COMMAND_CALLS = {"/CommandComplete", "/UploadSnapshot", "/UploadSystemLog", "/UploadSettingFile", "/UploadMdt",
                 "/UploadMdt2", "/SendGotoVideo"}
OWN_SNAPSHOT = 0x10000  # cmdSeq of a snapshot the recorder asked for, not the server


def beside_offline(r):
    """A call that may come between two offline uploads: a command's or a due live-track report."""
    if (r.get("method") == "GET" and r["path"].startswith("/fw/")) or r["path"] in ("/LiveTrack2", "/LiveTrack3"):
        return True
    return r["path"] in COMMAND_CALLS and (r.get("decoded") or {}).get("cmdSeq") != OWN_SNAPSHOT


def completions(reqs):
    return [(r["decoded"]["cmd"], r["decoded"]["seq"], r["decoded"]["result"]) for r in reqs
            if r["path"] == "/CommandComplete"]


def check(root, reqs, fw, offline_from):
    bad = [(r["path"], r.get("errors"), r["status"]) for r in reqs
           if r.get("errors") or r["status"] not in (200, 206)]
    if bad:
        fail("requests the server could not decode or refused: %r" % bad)
    card = sorted(glob.glob(os.path.join(root, "mnt/mmc0/driving/*.drv")))
    card_times = {os.path.basename(p): read_drv_times(p) for p in card}
    # Which boot made each card drive file (the recorder also starts a new one on the hour).
    made = []
    for boot in (1, 2, 3):
        with open(os.path.join(root, "sim", "recorder.log" if boot == 1 else "recorder.%d.log" % boot),
                  encoding="utf-8", errors="replace") as f:
            made.append(CARD_MADE.findall(f.read()))
    if not made[0] or not made[1] or set(made[0] + made[1]) - set(card_times):
        fail("card drive files %r, made by boots 1 and 2: %r" % (sorted(card_times), made[:2]))
    boots = by_boot(reqs)
    if len(boots) != 2:
        fail("%d Initialize calls, expected one in each of boots 2 and 3" % len(boots))
    drive = lambda b, pat: [r for r in b if r["path"] == "/UploadDriveData" and pat.match(r["decoded"]["file_name"])]

    def offline(b, boot, names, since):
        """The offline uploads right after Initialize: each card file of an earlier boot with
        records newer than the server's last drive-data time, those records only, before any
        other upload. A pending server command runs ahead of the next file, and a due live-track
        report too, so their calls may come between the files."""
        want = [(n, [t for t in card_times[n] if t > since]) for n in names]
        want = [(n, ts) for n, ts in want if ts]
        got = drive(b, CARD_NAME)
        if [r["decoded"]["file_name"] for r in got] != [n for n, _ in want]:
            fail("boot %d: offline uploads %r after Initialize, expected %r" % (
                boot, [r["decoded"]["file_name"] for r in got], [n for n, _ in want]))
        last = max((i for i, r in enumerate(b) if any(r is g for g in got)), default=0)
        other = [r["path"] for r in b[1:last + 1] if not any(r is g for g in got) and not beside_offline(r)]
        if other:
            fail("boot %d: %r sent before its offline uploads %r were done" % (
                boot, other, [r["decoded"]["file_name"] for r in got]))
        for r, (n, ts) in zip(got, want):
            if upload_times(r) != ts:
                fail("boot %d: the offline upload of %s holds %d records, the card %d after %d" % (
                    boot, n, len(upload_times(r)), len(ts), since))
        return sum(len(ts) for _, ts in want)

    # Boot 2: the offline upload of boot 1's card files, whole, before any other upload.
    b2, b3 = boots
    n2 = offline(b2, 2, made[0], 0)
    # Boot 3: the server's last drive-data time was the event's: from then on only.
    n3 = offline(b3, 3, made[0] + made[1], offline_from)
    print("offline uploads: boot 1's %s whole (%d records), then after the event %d records" % (
        ", ".join(made[0]), n2, n3))

    # Drive batches: seconds the card holds, in order, none sent twice.
    all_card = set(t for ts in card_times.values() for t in ts)
    sent = []
    for b, boot in ((b2, 2), (b3, 3)):
        for i, r in enumerate(drive(b, BATCH_NAME)):
            ts = upload_times(r)
            if not ts or ts != sorted(set(ts)) or off_card(ts, all_card, i == 0):
                fail("batch %s: seconds %r not in order or not on the card" % (r["decoded"]["file_name"], ts[:3]))
            sent.append((boot, r["decoded"]["file_name"], ts))
    seen = [t for _, _, ts in sent for t in ts]
    if len(seen) != len(set(seen)):
        fail("batches sent a second twice")
    b2_times = set(t for n in made[1] for t in card_times[n])
    if not any(boot == 2 for boot, _, _ in sent):
        fail("no drive batch uploaded in boot 2")
    print("drive batches: %s" % ", ".join("%s (boot %d, %d s)" % (n, b, len(ts)) for b, n, ts in sent))

    # The event clip: once, a shock, within boot 2's drive, with its pictures; its file is gone.
    events = [r for r in b2 if r["path"] == "/UploadEvent"]
    if len(events) != 1:
        fail("boot 2: %d event uploads, expected 1" % len(events))
    ev = events[0]["decoded"]
    when = epoch(ev["event_time"])
    if not ev["event_flags"] & 0x40 or not min(b2_times) <= when <= max(b2_times) or not ev["images"]:
        fail("event upload: flags %#x, time %d outside %d..%d or %d images" % (
            ev["event_flags"], when, min(b2_times), max(b2_times), len(ev["images"])))
    # Its file gone, and none older left. A later boot's own shock (the G-sensor shocks in every
    # boot) may come before the firmware's reboot on a busy host: its file rightly waits for the
    # next drive.
    work = os.path.join(root, "mnt/mmc0/tmp/work")
    dt = ev["event_time"]
    local = calendar.timegm((dt["year"], dt["month"], dt["day"], dt["hour"], dt["minute"], dt["second"]))
    upto = time.strftime("%Y%m%d_%H%M%S", time.gmtime(local + 5))
    left = [n for n in os.listdir(work) if n.endswith(".event") and n[:15] <= upto]
    if left:
        fail("event files of boot 2 left in the work folder: %r (the folder: %r)" % (left, os.listdir(work)))
    print("event upload: shock at %d, %d pictures" % (when, len(ev["images"])))

    # Commands: in the order handed out, each carried out once.
    order = [r["path"] for r in b2 if r["path"] in ("/UploadEvent", "/UploadSnapshot", "/UploadSystemLog",
                                                     "/CommandComplete")]
    if order != ["/UploadEvent", "/UploadSnapshot", "/UploadSystemLog", "/CommandComplete"]:
        fail("boot 2: calls in the order %r" % order)
    snap = next(r for r in b2 if r["path"] == "/UploadSnapshot")["decoded"]
    log = next(r for r in b2 if r["path"] == "/UploadSystemLog")["decoded"]
    if snap["cmdSeq"] != 1 or not snap["images"] or log["cmdSeq"] != 2:
        fail("snapshot seq %d with %d images, log seq %d" % (snap["cmdSeq"], len(snap["images"]), log["cmdSeq"]))
    with open(os.path.join(root, "mnt/mmc0/log/system.log"), "rb") as f:
        card_log = f.read()
    # The card's log as it stood: its 64-byte records held then are still there, byte for byte
    # (the header's counts and the records written since differ).
    uploaded = bytes.fromhex(log["system_log"] or "")
    held = [o for o in range(LOG_HEADER, len(uploaded) - LOG_RECORD + 1, LOG_RECORD)
            if uploaded[o:o + 4] == LOG_MAGIC]
    if len(uploaded) != len(card_log) or not held or any(
            uploaded[o:o + LOG_RECORD] != card_log[o:o + LOG_RECORD] for o in held):
        fail("system log upload of %d bytes (%d records), not the card's system.log" % (len(uploaded), len(held)))
    if completions(b2) != [(4, 3, 0)]:
        fail("boot 2 completions %r, expected the settings' (4, 3, OK)" % completions(b2))

    # Firmware: fetched whole, accepted, and moved by the recorder to the card's program folder.
    gets = [r for r in b3 if r.get("method") == "GET"]
    if [(g["path"], g["status"], g["sent"]) for g in gets] != [("/fw/" + FW_NAME, 200, len(fw))]:
        fail("firmware fetches %r" % [(g["path"], g["status"], g["sent"]) for g in gets])
    if (5, 4, 0) not in completions(b3) or b3.index(gets[0]) > min(
            i for i, r in enumerate(b3) if r["path"] == "/CommandComplete"):
        fail("boot 3 completions %r, expected the firmware's (5, 4, OK) after its fetch" % completions(b3))
    with open(os.path.join(root, "mnt/mmc0/program", FW_NAME), "rb") as f:
        if f.read() != fw:
            fail("the card's program folder holds another image")
    if os.path.exists(os.path.join(root, "mnt/mmc0/tmp/fw.bin")):
        fail("the firmware work file stayed")
    print("commands: snapshot (%d pictures), system log (%d records), settings, firmware (%d bytes) carried out" % (
        len(snap["images"]), len(held), len(fw)))


if __name__ == "__main__":
    main()

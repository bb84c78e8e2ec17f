#!/usr/bin/env python3
"""Whole system: the recorder with the real net_zlx and the fleet test server (sim/fleet_server.py,
HTTPS with a test CA made for the run) behind board-sim's relay, on one scenario of
sim/scenarios/system/:

  zlx_eth.scn, zlx_modem.scn   store and forward over the USB Ethernet adapter or the modem
      link: the first boot drives with the link down (a shock, the card's drive file, the event
      file kept in the work folder); the second boot brings the link back, and the server must
      receive what the first boot kept: the card drive file's seconds (each second once), the
      event file (the same G-sensor blocks), the recording the initialize answer's media command
      asks for, the system log and the settings file; then the server answers with errors and
      slowly for a while, and a resend shows only where the client resends: after an error
      answer or a call that timed out (no answer within its network time-out).
  zlx_bcall.scn                the insurer edition: a panic call (b-call) is delivered once while
      the server is in reach; with the link down the next one is dropped when the client parks in
      its health check, one more in the health check at once, each with its report to the
      recorder (log code 24) and no send.
  zlx_firmware.scn             a firmware offer (command 1) is downloaded, confirmed and handed
      to the recorder, which stores it in the card's program folder and reboots; the next boot
      (the board's installer has put the new version in place) reports the new version and
      skips the same offer.

  e2e_system_zlx_test.py --recorder PATH --peer PATH --net-zlx PATH --scenario zlx_eth|zlx_modem|zlx_bcall|zlx_firmware

The driver fills in the scenario's @NAMES@ (the server's scenario and log files, the board root,
the server's answers as JSON), installs the test CA as the board's CA bundle once board-sim has
prepared the root, plays the scenario with `--relay fleet=PORT --server-log fleet=LOG` and then
compares the server's log with the card's files (the first boot's as its snapshot "boot1" kept
them). In store and forward it adds a step after that snapshot that holds the second boot until
the server's answers carry the commands made from it (ANSWERS_READY). A helper thread that
misses what it waits for fails the test. DR_SIM_KEEP=1 keeps the run's folder.
"""

import argparse
import calendar
import hashlib
import json
import os
import random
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
from e2e_common import make_test_ca, server_requests as requests  # noqa: E402
from mdt_reader import FRAME_ID, MdtError, read_mdt  # noqa: E402

# Seconds per call: long enough that no answer in time misses it on a busy host (a normal call
# that timed out would skip what the scenario checks), and the late answers of the error phase
# come well past it (LATE_ANSWER): which side of the bound an answer falls on is never a race.
NETWORK_TIMEOUT = 30
LATE_ANSWER = NETWORK_TIMEOUT + 15
RETRY_INTERVAL = 3      # the server's "health_interval": seconds between retries
KEY_RECORD = 3          # the record button: the panic button of the insurer edition
EV_KEY = 1
OLD_VERSION, NEW_VERSION = "1.0.0-sim", "1.0.1-sim"
FW_NAME = NEW_VERSION + ".img"
FW_PATH = "/fw/" + FW_NAME

DRV_FILE_HEAD, DRV_HEAD, DRV_SECOND, DRV_SECOND_EX = 0xE4EF00AA, 0xE6EF00AA, 0xE5EF00AA, 0xE5EF02AA

# The phase of the fleet server's answers once they carry the second boot's commands (store and
# forward). Between the first boot's snapshot and the second boot the scenario waits until the
# server's answers file names it: the second boot's initialize call is answered with them however
# long the driver took to read the snapshot.
ANSWERS_READY = "asked"
ANSWERS_WAIT = 300  # the driver reads the first boot's recordings first: seconds, more on a busy host


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


class HelperFailed(Exception):
    """What a helper thread needed did not happen; the main thread fails the test with it."""


def helper(target, args, failures):
    """A daemon thread running TARGET(*ARGS); its failure (an exception) goes into FAILURES."""
    def run():
        try:
            target(*args)
        except Exception as e:  # noqa: BLE001 -- reported by the main thread
            failures.append("%s: %s" % (target.__name__, e if isinstance(e, HelperFailed) else repr(e)))
    return threading.Thread(target=run, daemon=True)


def wait_for_answers(text, scenario_path):
    """The scenario TEXT with a step after the first boot's snapshot that holds the second boot
    until the fleet server's answers carry its commands (see ANSWERS_READY)."""
    step = "snapshot boot1\n"
    if text.count(step) != 1:
        fail("the scenario must take the first boot's snapshot once (a line %r)" % step.strip())
    wait = 'wait_host %d %s "phase":"%s"\n' % (ANSWERS_WAIT, scenario_path, ANSWERS_READY)
    return text.replace(step, step + wait)


def config():
    """The server's settings: every notice on, one drive second each second, the time-out above,
    retries 3 s apart (three failures in a row would park the client in its slow health check)."""
    return {"timing": {"interval": 0, "event": 1, "manual_rec": 1, "system_off": 0, "system_error": 1},
            "interval": 15, "drv_interval": 1, "image_count": 1, "network_timeout": NETWORK_TIMEOUT,
            "retry_count": 3, "health_interval": RETRY_INTERVAL, "health_retry_interval": 100,
            "unit_transfer_size": 0, "max_transfer_size": 128}


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, separators=(",", ":"))
    os.rename(tmp, path)


def epoch(dt):
    """Seconds since the epoch of a decoded date-time (local time with its UTC offset)."""
    local = calendar.timegm((dt["year"], dt["month"], dt["day"], dt["hour"], dt["minute"], dt["second"]))
    return local - dt["gmt_offset"] * 60


def ok(entry):
    return entry.get("status") in (200, 202) and entry.get("delay", 0) < NETWORK_TIMEOUT and not entry.get("drop")


class Setup:
    """The run's folder, the fleet server and the scenario's placeholders."""

    def __init__(self, name):
        self.name = name
        self.top = tempfile.mkdtemp(prefix="dr-e2e-sys-zlx-")
        self.root = os.path.join(self.top, "root")
        self.log = os.path.join(self.top, "fleet.log")
        self.scenario = os.path.join(self.top, "fleet_scenario.json")
        self.ca = make_test_ca(os.path.join(self.top, "ca"))
        self.image = os.path.join(self.top, FW_NAME)
        rnd = random.Random(44)
        with open(self.image, "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(300 * 1024 + 123)))
        self.init = {"config": config(), "commands": []}
        self.server = None
        self.t0 = time.time()
        self.boot2_start = None
        self.answers_took = None

    def answers(self, phase, init, errors=False):
        s = {"phase": phase, "/api/initialize": [{"initialize": init}], FW_PATH: [{"image_file": self.image}]}
        if errors:
            # Each call first gets an error, then an answer later than its time-out, then a slow
            # answer in time: two failures in a row at most, each followed by the client's resend.
            s["*"] = [{"status": 503}, {"delay": LATE_ANSWER}, {"delay": 1}]
        return s

    def first_answers(self, phase="normal"):
        """The answers from the second boot's start: normal ones; with store and forward, errors and
        slow answers (the "errors" phase) from the first event upload on. The server switches
        itself there: the second boot's shock, on its own clock, may come while the first boot's
        files are still going up, and must meet the errors all the same."""
        s = self.answers(phase, self.init)
        if self.name in ("zlx_eth", "zlx_modem"):
            s["then"] = {"after": "/api/uploadEvent", "count": 1, "scenario": self.errors}
        return s

    def start_server(self):
        # The errors phase answers an initialize call with the start's answer (no commands).
        self.errors = self.answers("errors", self.init, errors=True)
        write_json(self.scenario, self.first_answers())
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fleet_server.py"), "--log", self.log, "--scenario", self.scenario,
             "--cert", os.path.join(self.ca, "server.crt"), "--key", os.path.join(self.ca, "server.key")],
            stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        if not line.startswith("READY "):
            self.stop()
            fail("the fleet test server did not start: %r" % line)
        return int(line.split()[1])

    def stop(self):
        if self.server:
            self.server.kill()
            self.server.wait()
            self.server = None

    @staticmethod
    def fill(text, values):
        for k, v in values.items():
            text = text.replace("@%s@" % k, v)
        left = re.findall(r"@[A-Z_]+@", text)
        if left:
            fail("unfilled placeholders: %r" % left)
        return text


def install_ca(root, ca, stop):
    """The test CA as the board's CA bundle, as soon as board-sim's prepare made the root (it
    wipes a root it is given); net_zlx's first call comes seconds later."""
    mark = os.path.join(root, ".board-sim-root")
    dst = os.path.join(root, "etc/pki/tls/certs/ca-bundle.crt")
    while not stop.is_set():
        if os.path.exists(mark) and os.path.isdir(os.path.join(root, "opt/app")):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy(os.path.join(ca, "ca.crt"), dst + ".tmp")
            os.rename(dst + ".tmp", dst)
            return
        time.sleep(0.02)
    raise HelperFailed("the run ended before board-sim made the root: the test CA was never installed")


# ---- what the first boot left on the card ----------------------------------------------------------

def drive_seconds(path):
    """The seconds of a card drive file (the recorder's hourly file), read record by record."""
    with open(path, "rb") as f:
        data = f.read()
    pos, out = 0, []
    while pos + 4 <= len(data):
        sid = struct.unpack_from("<I", data, pos)[0]
        if sid == DRV_FILE_HEAD:
            pos += 36
        elif sid == DRV_HEAD:
            pos += 143
        elif sid == DRV_SECOND:
            if pos + 127 > len(data):
                break
            out.append(struct.unpack_from("<I", data, pos + 8)[0])
            pos += 127
        elif sid == DRV_SECOND_EX:
            if pos + 96 > len(data):
                break
            extra = struct.unpack_from("<H", data, pos + 82)[0]
            out.append(struct.unpack_from("<I", data, pos + 8)[0])
            pos += 96 + extra
        else:
            fail("%s: unknown record %08x at %d" % (path, sid, pos))
    return out


def event_file_blocks(path):
    """The G-sensor payloads (hex) of an event chunk file, in order."""
    with open(path, "rb") as f:
        data = f.read()
    pos, out = 0, []
    while pos + 8 <= len(data):
        tag, n = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + n]
        if tag == b"GSE2" and len(body) >= 117 and struct.unpack_from("<I", body, 0)[0] == FRAME_ID:
            length = struct.unpack_from("<I", body, 13)[0]
            out.append(body[117:117 + length].hex())
        pos += 8 + n
    return out


def files(top, sub, ext):
    d = os.path.join(top, sub)
    return sorted(os.path.join(d, n) for n in os.listdir(d) if n.endswith(ext)) if os.path.isdir(d) else []


def recording_window(snap):
    """(first, last) second of the first boot's normal recordings, from the recordings themselves."""
    times = []
    base = os.path.join(snap, "mmc0/media/normal")
    for dirpath, _, names in os.walk(base):
        for n in names:
            if n.endswith(".mdt"):
                try:
                    _, recs = read_mdt(os.path.join(dirpath, n), torn_ok=True)
                except MdtError:
                    continue
                times += [r.time for r in recs if r.time]
    return (min(times), max(times)) if times else None


def ask_for_recording(setup, stop, asked):
    """Once the first boot's snapshot exists: the initialize answer of the second boot asks for
    five seconds of the first boot's recording (command 5) and for the system log (2) and the
    settings file (8). board-sim makes the snapshot appear whole (copied under another name,
    then renamed), and the scenario starts the second boot only once these answers are in place
    (ANSWERS_READY): its first initialize call cannot come before them."""
    snap = os.path.join(setup.root, "sim/snapshot/boot1/mnt")
    while not os.path.isdir(os.path.join(snap, "mmc0")):
        if stop.wait(0.1):
            raise HelperFailed("the run ended before the first boot's snapshot was made")
    setup.boot2_start = time.time()
    window = recording_window(snap)
    if not window:
        raise HelperFailed("the first boot's snapshot holds no normal recording to ask for")
    start = max(window[0], window[1] - 15)
    asked.update(start=start, duration=5, reference=4401)
    init = dict(setup.init)
    init["commands"] = [{"code": 2}, {"code": 8},
                        {"code": 5, "start_at": start,
                         "backup": {"folder": 0, "key_frame_only": 0, "duration": 5, "reference": 4401}}]
    # Nothing was received while the link was down: the last uploads lie before the run.
    init["last_drive_upload_at"] = int(setup.t0) - 600
    init["last_event_upload_at"] = int(setup.t0) - 600
    setup.init = init
    write_json(setup.scenario, setup.first_answers(ANSWERS_READY))
    setup.answers_took = time.time() - setup.boot2_start


def press_record(root, top, stop):
    """Presses the record button (press, release) each time the scenario writes a PRESS file."""
    done = set()
    while not stop.is_set() and len(done) < 3:
        for n in (1, 2, 3):
            if n not in done and os.path.exists(os.path.join(top, "press_%d" % n)):
                done.add(n)
                fd = os.open(os.path.join(root, "dev/input/event0"), os.O_WRONLY | os.O_NONBLOCK)
                for value in (1, 0):
                    now = time.time()
                    sec, usec = int(now), int((now % 1) * 1e6)
                    os.write(fd, struct.pack("<qqHHi", sec, usec, EV_KEY, KEY_RECORD, value) +
                             struct.pack("<qqHHi", sec, usec, 0, 0, 0))
                    time.sleep(0.3)
                os.close(fd)
        time.sleep(0.05)
    if len(done) < 3:
        raise HelperFailed("the run ended before the scenario asked for every press (%s of 3 pressed)" % len(done))


def check_bcall(setup, reqs):
    notices = [e for e in reqs if e["path"] == "/api/notifyEvent2"]
    if len(notices) != 1 or not notices[0]["decoded"]["event_type"] & 0x400:
        fail("b-call notices received: %r, expected the first one only" % [
            (e["decoded"] or {}).get("event_type") for e in notices])
    with open(os.path.join(setup.root, "sim/recorder.log"), errors="replace") as f:
        out = f.read()
    lost = out.count("Ipc System Log 24 ---")
    if lost != 2:
        fail("%d reports of a lost b-call (code 24), expected 2: one when the client gave up, one at the "
             "flush in its health check" % lost)
    print("b-calls: 1 delivered, 2 dropped with their reports (log code 24) while the server was out of reach")


# ---- checks -----------------------------------------------------------------------------------

def upload_key(e):
    d = e.get("decoded") or {}
    if e["path"] == "/api/uploadEvent":
        return (e["path"], json.dumps(d["event_data"]["event_time"], sort_keys=True), d["event_data"]["data"])
    if e["path"] == "/api/uploadDriveData":
        dd = d["driving_data"]
        return (e["path"], json.dumps(dd["start_time"], sort_keys=True), dd["data"], d.get("no_data"))
    if e["path"] == "/api/uploadMdtData":
        return (e["path"], d.get("reference"))
    if e["path"] == "/api/initializeEnd":
        return (e["path"], d.get("code"))
    if e["path"] in ("/api/uploadLog", "/api/uploadSetting"):
        return (e["path"],)  # once per initialize exchange, which only the second boot reaches
    return (e["path"], e.get("body_hex"))


def check_resends(reqs):
    """A call the server received more than once was answered with an error or too late each
    time but the last; a call answered in time went once."""
    groups = {}
    for e in reqs:
        if e["method"] == "POST" and e["path"] not in ("/api/initialize", "/api/healthCheck"):
            groups.setdefault(upload_key(e), []).append(e)
    resent = {"error": 0, "timeout": 0}
    for key, es in groups.items():
        for e in es[:-1]:
            if ok(e):
                fail("%s was answered in time (status %s, delay %s) and sent again (%d times)" % (
                    key[0], e["status"], e["delay"], len(es)))
            resent["timeout" if e["status"] in (200, 202) else "error"] += 1
        if not ok(es[-1]):
            fail("%s: its last send was answered with status %s, delay %s and never sent again" % (
                key[0], es[-1]["status"], es[-1]["delay"]))
    return resent


def check_store_and_forward(setup, reqs, asked):
    snap = os.path.join(setup.root, "sim/snapshot/boot1/mnt")
    if not os.path.isdir(snap):
        fail("no snapshot of the first boot")
    # Nothing reached the server while the link was down: the first call is the second boot's.
    if setup.boot2_start is None:
        fail("the first boot's snapshot was never seen")
    if not reqs or requests_before(reqs, setup.boot2_start):
        fail("calls reached the server during the first boot (link down): %r" %
             [e["path"] for e in requests_before(reqs, setup.boot2_start)])
    ok_uploads = [e for e in reqs if e["method"] == "POST" and ok(e)]

    # The first boot's card drive file: every second after the last upload time, once.
    drvs = files(snap, "mmc0/driving", ".drv")
    if not drvs:
        fail("the first boot left no drive file on the card")
    since = setup.t0 - 600
    card = sorted({t for p in drvs for t in drive_seconds(p) if t > since})
    sent = [r["time"] for e in ok_uploads if e["path"] == "/api/uploadDriveData"
            for r in e.get("drive_chain", []) if "time" in r]
    missing = [t for t in card if t not in sent]
    if missing:
        fail("seconds of the first boot's drive file never uploaded: %d of %d (%d..%d)" % (
            len(missing), len(card), missing[0], missing[-1]))
    twice = sorted({t for t in sent if sent.count(t) > 1})
    if twice:
        fail("drive seconds uploaded more than once: %r" % twice[:10])
    print("store and forward: %d seconds of the first boot's drive file %s uploaded in the second boot" % (
        len(card), ", ".join(os.path.basename(p) for p in drvs)))

    # The first boot's event files: uploaded with the same G-sensor blocks, then gone.
    evs = files(snap, "mmc0/tmp/work", ".event")
    if not evs:
        fail("the first boot left no event file in the work folder")
    events = [e for e in ok_uploads if e["path"] == "/api/uploadEvent"]
    for p in evs:
        blocks = event_file_blocks(p)
        match = [e for e in events if [r["payload_hex"] for r in e["event_chain"]["records"]] == blocks]
        if not blocks or not match:
            fail("the first boot's event file %s (%d G-sensor blocks) never uploaded" % (os.path.basename(p),
                                                                                     len(blocks)))
        if os.path.exists(os.path.join(setup.root, "mnt/mmc0/tmp/work", os.path.basename(p))):
            fail("event file %s left after its upload" % os.path.basename(p))
        print("store and forward: event file %s (%d G-sensor blocks) uploaded" % (os.path.basename(p), len(blocks)))
    later = [e for e in events if epoch(e["decoded"]["event_data"]["event_time"]) >= setup.boot2_start - 5]
    if not later:
        fail("no upload of the second boot's event")

    # The commands of the initialize answer: the recording asked for, the system log, the settings.
    mdts = [e for e in ok_uploads if e["path"] == "/api/uploadMdtData"]
    if not asked or not mdts:
        fail("no media upload of the first boot's recording (asked: %r)" % asked)
    blob = bytes.fromhex(mdts[0]["decoded"]["mdt"])
    if mdts[0]["decoded"]["reference"] != asked["reference"] or not blob:
        fail("media upload: reference %r, %d bytes" % (mdts[0]["decoded"]["reference"], len(blob)))
    extract = os.path.join(setup.top, "asked.mdt")
    with open(extract, "wb") as f:
        f.write(blob)
    try:
        _, recs = read_mdt(extract, torn_ok=True)
    except MdtError as e:
        fail("the uploaded recording does not read: %s" % e)
    times = sorted({r.time for r in recs if r.time})
    if not times or times[0] < asked["start"] - 1 or times[-1] > asked["start"] + asked["duration"] + 1:
        fail("the uploaded recording holds seconds %r, asked %d + %d s" % (times[:1] + times[-1:], asked["start"],
                                                                         asked["duration"]))
    print("second boot's answers written %.1f s after the first boot's snapshot appeared" % setup.answers_took)
    print("recording asked for: %d records, seconds %d..%d of the first boot (%d bytes)" % (
        len(recs), times[0], times[-1], len(blob)))
    logs = [e for e in ok_uploads if e["path"] == "/api/uploadLog"]
    with open(os.path.join(setup.root, "mnt/mmc0/log/system.log"), "rb") as f:
        card_log = f.read()
    if not logs or not card_log.startswith(bytes.fromhex(logs[0]["decoded"]["log"])) or not logs[0]["decoded"]["log"]:
        fail("the uploaded system log is not the card's")
    settings = [e for e in ok_uploads if e["path"] == "/api/uploadSetting"]
    with open(os.path.join(setup.root, "tmp/system/loading_info/setting.ini"), "rb") as f:
        loaded = f.read()
    if not settings or bytes.fromhex(settings[0]["decoded"]["setting_ini"]) != loaded:
        fail("the uploaded settings file is not the loaded one")
    print("commands: system log (%d bytes) and settings file (%d bytes) as on the board" % (
        len(logs[0]["decoded"]["log"]) // 2, len(loaded)))


def requests_before(reqs, t):
    return [e for e in reqs if e["at"] < t]


def check_firmware(setup, reqs):
    gets = [e for e in reqs if e["method"] == "GET"]
    if [(e["path"], e["status"]) for e in gets] != [(FW_PATH, 200)]:
        fail("firmware downloads: %r, expected one of %s answered 200" % (
            [(e["path"], e["status"]) for e in gets], FW_PATH))
    done = [e for e in reqs if e["path"] == "/api/initializeEnd"]
    if [e["decoded"]["code"] for e in done] != [1]:
        fail("command confirmations %r, expected one of command 1" % [e["decoded"]["code"] for e in done])
    if done[0]["at"] < gets[0]["at"]:
        fail("command 1 confirmed before its download")
    inits = [e for e in reqs if e["path"] == "/api/initialize" and ok(e)]
    versions = [e["decoded"]["common"]["fw_version"] for e in inits]
    if OLD_VERSION not in versions or versions[-1] != NEW_VERSION:
        fail("initialize calls report the versions %r, expected %s, then %s" % (versions, OLD_VERSION, NEW_VERSION))
    with open(setup.image, "rb") as f:
        image = f.read()
    stored = os.path.join(setup.root, "mnt/mmc0/program", FW_NAME)
    if not os.path.exists(stored):
        fail("no firmware image in the card's program folder")
    with open(stored, "rb") as f:
        if hashlib.md5(f.read()).digest() != hashlib.md5(image).digest():
            fail("the stored firmware image differs from the server's")
    if os.path.exists(os.path.join(setup.root, "mnt/mmc0/tmp/fw.bin")):
        fail("the partial download was left behind")
    print("firmware: %d bytes downloaded once, confirmed, stored as program/%s; versions reported %s" % (
        len(image), FW_NAME, " then ".join(versions)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--net-zlx", required=True)
    ap.add_argument("--scenario", required=True, choices=["zlx_eth", "zlx_modem", "zlx_bcall", "zlx_firmware"])
    a = ap.parse_args()
    setup = Setup(a.scenario)
    firmware = a.scenario == "zlx_firmware"
    bcall = a.scenario == "zlx_bcall"
    if bcall:
        setup.init["commands"] = [{"code": 10}]
    if firmware:
        setup.init["commands"] = [{"code": 1, "firmware": {"name": FW_NAME}, "image_file": setup.image,
                                   "image_path": FW_PATH}]
    port = setup.start_server()
    stop = threading.Event()
    asked = {}
    try:
        with open(os.path.join(HERE, "scenarios", "system", a.scenario + ".scn")) as f:
            text = f.read()
        normal = setup.answers("normal", setup.init)
        text = setup.fill(text, {"ROOT": setup.root, "FLEET_SCENARIO": setup.scenario, "FLEET_LOG": setup.log,
                                 "PRESS_1": os.path.join(setup.top, "press_1"),
                                 "PRESS_2": os.path.join(setup.top, "press_2"),
                                 "PRESS_3": os.path.join(setup.top, "press_3"),
                                 "OLD_VERSION": OLD_VERSION, "NEW_VERSION": NEW_VERSION,
                                 "NORMAL": json.dumps(dict(normal, phase="back"), separators=(",", ":"))})
        if not bcall and not firmware:
            text = wait_for_answers(text, setup.scenario)
        scn = os.path.join(setup.top, a.scenario + ".scn")
        with open(scn, "w") as f:
            f.write(text)
        setup.t0 = time.time()
        failures = []
        threads = [helper(install_ca, (setup.root, setup.ca, stop), failures)]
        if bcall:
            threads.append(helper(press_record, (setup.root, setup.top, stop), failures))
        elif not firmware:
            threads.append(helper(ask_for_recording, (setup, stop, asked), failures))
        for t in threads:
            t.start()
        run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", a.recorder,
                              "--peer", a.peer, "--net-zlx", a.net_zlx, "--scenario", scn, "--root", setup.root,
                              "--keep", "--quiet", "--relay", "fleet=%d" % port, "--server-log",
                              "fleet=" + setup.log], capture_output=True, text=True)
        stop.set()
        for t in threads:
            t.join(60)
        print(run.stdout if run.returncode else run.stdout[-4000:], end="")
        reqs = requests(setup.log)
        print("fleet server received: %s" % ", ".join("%s %s%s" % (e["path"], e["status"],
              " late" if e.get("delay", 0) >= NETWORK_TIMEOUT else "") for e in reqs))
        if failures:
            fail("; ".join(failures) + ("" if run.returncode == 0 else "; the run of %s failed (%d): %s" % (
                a.scenario, run.returncode, run.stderr[-2000:])))
        if run.returncode != 0:
            fail("the run of %s failed (%d): %s" % (a.scenario, run.returncode, run.stderr[-2000:]))
        broken = [(e["path"], e.get("error") or e.get("chain_error")) for e in reqs
                  if e.get("error") or e.get("chain_error")]
        if broken:
            fail("requests the server could not decode: %r" % broken)
        if firmware:
            check_firmware(setup, reqs)
        elif bcall:
            check_bcall(setup, reqs)
        else:
            check_store_and_forward(setup, reqs, asked)
            resent = check_resends(reqs)
            if not resent["error"] or not resent["timeout"]:
                fail("no resend after an error answer or a time-out in the error phase: %r" % resent)
            print("resends: %d after an error answer, %d after a time-out; every call answered in time went once" % (
                resent["error"], resent["timeout"]))
    finally:
        stop.set()
        setup.stop()
    if not os.environ.get("DR_SIM_KEEP"):
        shutil.rmtree(setup.top, ignore_errors=True)
    else:
        print("kept: " + setup.top)
    print("ok")


if __name__ == "__main__":
    main()

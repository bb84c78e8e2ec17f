#!/usr/bin/env python3
"""Random whole-system runs: from a seed, a scenario of several boots on a model with card slots,
with or without a network service and its test server, played by board-sim; then the checks of
what must hold whatever happened.

  chaos.py --recorder PATH --peer PATH [--seed N | --seeds N | --seed-list A,B,..] [--keep DIR]
           [--plant NAME] [--print]

The scenario: a model and vendor (automatic format or not, a reboot on a pull or not, the Wi-Fi
SD card or not), one or two cards, a record mode (of those the model takes), the rear camera or
not, a service (none, the fleet service net_zlx, its insurer edition, the v4 service net_zlx4 or
the mail service net_tramo, each with its test server behind a relay); then boots with random
steps (card faults, pulls, fills, keys, shocks, alarm inputs, the ignition, power failure, power
cuts, the link, server errors and slow answers, remote commands, signals, the phone taking the
Wi-Fi SD card), ended by a healthy boot: every fault cleared, cards in, ignition on, link up,
long enough to settle (in the events-only mode with a panic event in it). A fleet server may turn
the device's event notices on; it then answers those of the healthy phase normally, refusing
(4xx) or in trouble (5xx) for a few calls, and the phase has a panic key's notice in it.

The checks (each failing one names the check, the boot and the file or line):
  ends       no sanitizer report, no unplanned end in any boot, no boot ended early that no step
             of it explains, no TERM answered by a restart, the healthy boot ended by its TERM
  files      recordings, driving files and card logs read to their end with the tests' readers
             (a file written through a fault, a cut or a kill: to its last whole record)
  removals   every recording removed by the overwrite went while a limit was exceeded by the
             files on that card then; nothing else removes a recording but a format the rules
             asked for (a remote format command, the automatic format of a card counted failing)
  clean      a card with no fault injected gets no corrupted flag, no write-failure count and no
             format
  recording  in the healthy phase recording runs as the record mode makes it: frames of every
             enabled channel reach a usable card within a bound all along (continuous modes), or
             the phase's panic event reaches one (the events-only mode)
  delivery   in the healthy phase what was queued on the card before it or in it reaches the test
             server (each file found there by what it becomes on the wire; gone unsent only by a
             drop the network program logs), and nothing arrives there twice. (The insurer edition
             queues nothing on the card: it sends notifications only, from memory.)
  notices    with the fleet server's event notices on: each notice queued in the healthy phase
             reaches the server, or is dropped by the refusal rule with its logged line; none
             arrives twice
  output     the recorder's output stays bounded

--plant NAME plants a fault of the kind a check exists for (into the run or its evidence) to show
that check failing: ends, files, removals, format (a format nothing asked for: removals fails),
clean, recording, delivery (work left late), lost (work dropped unsent: a delivery failure), notice
(the fleet server takes a notice and loses it: a fleet seed), output.
"""

import argparse
import calendar
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from board_sim import term_answered_otherwise  # noqa: E402
from e2e_common import RefusingPort, start_ready, stop  # noqa: E402
from mdt_reader import REC_END, REC_VIDEO, MdtError, read_drv_times, read_log_records, read_mdt  # noqa: E402

TRAMO_TESTS = os.path.join(os.path.dirname(HERE), "net_tramo", "tests")

# Models with card slots: board, vendor file, slots, automatic format, reboot on a pull, junction
# box (ignition and alarm inputs through the micro-controller), Wi-Fi SD card, services, camera
# inputs (the second one off unless the settings switch it on) and the record modes it takes:
# 1 continuous, 2 events only, 3 continuous (key frames) and events, 4 continuous and events (the
# e-call mode, only on the MW4200T: elsewhere 4 is out of range and falls back to 1).
MODELS = {
    "ZN3300": dict(board="ZN3300", vendor="2200", slots=2, autoformat=False, pull_reboot=False, junction=True,
                   wifi_sd=False, services=["none", "vosk"], channels=2, modes=[1, 2, 3, 3]),
    "RZ6": dict(board="ZN3300", vendor="2100", slots=2, autoformat=True, pull_reboot=True, junction=True,
                wifi_sd=False, services=["none", "tramo", "zlx4"], channels=2, modes=[1, 2, 3, 3]),
    "KL6100": dict(board="PAVON", vendor="4000", slots=1, autoformat=True, pull_reboot=False, junction=True,
                   wifi_sd=False, services=["none", "zlx4"], channels=1, modes=[1, 2, 3, 3]),
    "MW4200T": dict(board="PAVON", vendor="2400", slots=1, autoformat=False, pull_reboot=False, junction=False,
                    wifi_sd=True, services=["none", "velmor"], channels=1, modes=[1, 2, 3, 4, 4]),
}

# The fleet server's answers: short time-outs and retries, so that a link back is used soon.
FLEET_INIT = {"config": {"timing": {"interval": 0, "event": 1, "manual_rec": 1, "system_off": 0, "system_error": 1},
                         "interval": 15, "drv_interval": 2, "image_count": 1, "network_timeout": 8, "retry_count": 3,
                         "health_interval": 3, "health_retry_interval": 20, "unit_transfer_size": 0,
                         "max_transfer_size": 128}, "commands": []}
ZLX4_NETCONFIG = {"drv_interval": 30, "live_track_interval": 10, "network_timeout": 10, "retry_count": 5,
                  "health_interval": 3, "health_retry_interval": 20}

HEALTHY_SECONDS = 45    # the healthy phase, once recording is on and the link is up
RECORDING_BOUND = 15    # seconds within which new frames must reach the card in it (host stalls left out)
PANIC_HOLD_MS = 2500    # the panic key held: some models take a panic only after a 2 s press
EVENT_POST = 3          # EVTREC_POST of the scenarios: the event's frames after its trigger
HOST_STALL = re.compile(r"sim camera \S+: host stall, no frames from (\d+\.\d+) to (\d+\.\d+)")
REMOVAL_SLACK_K = 4096  # KB written between the recorder's look at the card and the removal
SHRINK_BOUND = 3        # s between a removal's cuts and its unlink, on a card stalled 400 ms a call
REMOVE_SHRINK_STEP = 100 << 20  # what the recorder cuts off a recording at a time before unlinking it
PASS_STEP = 5           # s: a normal recording removed this shortly before an event one was in its try
DELIVERY_BOUND = 30     # seconds within which what is queued in the healthy phase reaches the server
OUTPUT_LINES_PER_SECOND = 60
OUTPUT_REPEATS_PER_SECOND = 3


# ---- the generator ------------------------------------------------------------------------------
class Plan:
    """The scenario's lines and what the checks need to know of them: per line its boot and what
    it does (faults per slot, steps that may end a boot), the model and the service."""

    def __init__(self, seed):
        self.seed = seed
        self.lines = []     # (text, boot, tag): tag None, or (kind, slot)
        self.boot = 1
        self.model, self.m, self.service, self.cards, self.mode = None, {}, "none", 1, 1
        self.notices = None  # the fleet server's answers to event notices when it turns them on

    def add(self, text, tag=None):
        self.lines.append((text, self.boot, tag))

    def text(self):
        return "".join(line + "\n" for line, _, _ in self.lines)

    def line_info(self):
        """Scenario line number -> (boot, tag)."""
        return {i + 1: (boot, tag) for i, (_, boot, tag) in enumerate(self.lines)}


def generate(seed, plant=None):
    rnd = random.Random(seed)
    p = Plan(seed)
    name = rnd.choice(sorted(MODELS))
    m = MODELS[name]
    service = rnd.choice(m["services"])
    cards = 2 if m["slots"] == 2 and rnd.random() < 0.5 else 1
    # The mail service mails event clips: a mode that records events.
    mode = rnd.choice(m["modes"] if service != "tramo" else [2, 3, 3])
    rear = m["channels"] == 2 and rnd.random() < 0.5
    p.model, p.m, p.service, p.cards, p.mode = name, m, service, cards, mode
    p.add("# chaos seed %d: %s (vendor %s), %d card(s), record mode %d, service %s%s" % (
        seed, name, m["vendor"], cards, mode, service, ", rear camera on" if rear else ""))
    p.add("model %s" % m["board"])
    p.add("vendor %s" % m["vendor"])
    p.add("card 0 present")
    p.add("card 1 %s" % ("present" if cards == 2 else "absent"))
    p.add("setting RECORD RECORDTYPE %d" % mode)
    if rear:
        # The rear camera on, and recorded by the panic key's and the shock's events too.
        p.add("setting DEVICE CH1_ENABLE 1")
        p.add("setting EVENT RECBTN_RECCH 3")
        p.add("setting EVENT GSENSOR_RECCH 3")
    p.add("setting RECORD EVTREC_PRE 3")
    p.add("setting RECORD EVTREC_POST %d" % EVENT_POST)
    if m["junction"]:
        p.add("setting DEVICE POWERTYPE 3")
        p.add("setting EVENT ALARMIN20_ENABLE 1")
        p.add("setting EVENT ALARMIN20_RECCH 1")
        p.add("micom_arg --version 0x02010203")
    # Recordings an earlier run left, so that the overwrite has something to remove.
    # Sparse stand-ins of 300 MB: with them a card filled up still holds the 3 GB a card needs.
    for slot in range(cards):
        p.add("prefill %d normal 30 28 3 300000" % slot)
        p.add("prefill %d event 30 30 2 300000" % slot)
    shock_at = rnd.randint(8, 40)
    p.add("motion gsensor kind shock")
    p.add("motion gsensor shock 3000 2 %d" % shock_at)
    service_lines(p, service)

    slots = list(range(cards))
    state = {"fault": {s: False for s in slots}, "pulled": {s: False for s in slots},
             "filled": {s: False for s in slots}, "link": "up",
             "server": "normal", "acc": 1, "phone": False}
    boots = rnd.randint(1, 2)
    for boot in range(1, boots + 1):
        if boot > 1:
            p.boot = boot
            remount_handed_over(p, state)
            p.add("boot")
        state["phone"] = False  # the Wi-Fi SD card's state is the boot's own
        # A boot ends by a power cut at a random write, or at its end by a step below. Counted in
        # bytes: a boot of half a minute writes some 1-2 MB (tens of KB a second), and far fewer
        # calls than a count of writes would need to come within it; a cut past what it writes
        # leaves the boot to end as planned.
        cut = rnd.random() < 0.2
        if cut:
            p.add("cut bytes=%d:%d" % (rnd.randint(50000, 1500000), rnd.randint(1, 1000)), ("cut", None))
        if any(state["pulled"].values()) or any(state["fault"].values()):
            # A card that is out or failing may keep recording off: the start is enough.
            p.add("wait_log 90 [APPLICATION START]")
            p.add("run 5")
        else:
            p.add("wait_log 90 Record Status Change : [ON]")
        for _ in range(rnd.randint(3, 6)):
            random_step(rnd, p, state, slots)
        # A cut that did not come by now (its write was not reached): the boot ends as planned.
        if rnd.random() < 0.7:
            p.add("signal TERM", ("end", None))
        else:
            p.add("power_fail", ("end", None))
        p.add("wait_exit 120")
    # Healthy: every fault cleared, cards in, link up, ignition on, the server answering.
    p.boot = boots + 1
    card_trouble = any(tag and tag[0] in ("fault", "pull") for _, _, tag in p.lines)
    remote = any(tag and tag[0] == "remote" and tag[1] in ("MEDIAFORMAT", "firmware") for _, _, tag in p.lines)
    if (card_trouble and (m["autoformat"] or m["pull_reboot"])) or remote:
        # A boot to settle first: a card counted as failing, or one a remote command asked to
        # format, is formatted at the next start, which then boots again (and so does a firmware
        # offer taken).
        clear_all(p, state, slots, service)
        remount_handed_over(p, state)
        p.add("boot")
        p.add("wait_log 90 [APPLICATION START]")
        p.add("run 20")
        p.add("signal TERM", ("end", None))
        p.add("wait_exit 120")
        p.boot += 1
    clear_all(p, state, slots, service)
    remount_handed_over(p, state)
    p.add("boot")
    if m["junction"]:
        p.add("micom_do acc 1")
    p.add("wait_log 150 Record Status Change : [ON]")
    if service != "none":
        p.add("wait_net 60")
    p.add("run 10")
    p.add("host_file @TOP@/healthy.mark healthy")
    healthy = HEALTHY_SECONDS
    if mode == 2:
        # Nothing is recorded but events in this mode: the phase has one, the panic key (held
        # long enough for the models that act on a long press only).
        p.add("run 5")
        if plant == "recording":
            p.add("key r")  # recording toggled off: the event records nothing
            p.add("run 2")
        p.add("host_file @TOP@/event.mark event")
        p.add("key record hold %d" % PANIC_HOLD_MS)
        healthy -= 5
    # (With the server out of reach in it, long enough for what is queued in it to be late.)
    p.add("run %d" % (healthy + (DELIVERY_BOUND if plant == "delivery" else 0)))
    if plant == "recording" and mode != 2:
        # Recording stopped in the healthy phase: the console's record key toggles it off.
        p.add("key r")
    p.add("run %d" % (RECORDING_BOUND + 5 if plant == "recording" and mode != 2 else 1))
    p.add("host_file @TOP@/end.mark end")
    p.add("signal TERM", ("end", None))
    p.add("wait_exit 120")
    # Drawn last, so that a seed's scenario stays as it was but for the lines these add. (The
    # recorder hands its event notices to the insurer edition only: the Pelinor one gets none.)
    if service == "velmor" and (rnd.random() < 0.6 or plant == "notice"):
        notice_lines(p, "swallowed" if plant == "notice" else rnd.choice(NOTICE_DRAWS))
    return p


# How the fleet server answers the event notices of the healthy phase (the calls in turn, the last
# repeating): refusing (a 4xx but 406) or in trouble (5xx) for a few calls, the notice waiting
# queued meanwhile, other work going on between its tries. (The insurer edition gives its whole
# queue up when the server fails three calls in a row, as out of reach: two at most here.)
NOTICE_ANSWERS = {
    "taken": None,
    "refused twice (404)": [{"status": 404}] * 2 + [{}],
    "in trouble twice (503)": [{"status": 503}] * 2 + [{}],
    "swallowed": [{"unlogged": True}, {}],  # --plant notice: the first one taken and lost
}
NOTICE_DRAWS = ["taken", "refused twice (404)", "in trouble twice (503)"]


def notice_lines(p, answers):
    """The fleet server turns event notices on (its set-up answers carry the command: the server
    is started so) and answers those of the healthy phase as ANSWERS says; the phase has a panic
    key's notice in it (the events-only mode has its own key press there already)."""
    at = next(i for i, (text, _, _) in enumerate(p.lines) if text.endswith("healthy.mark healthy"))
    new = []
    if NOTICE_ANSWERS[answers]:
        new.append("host_file @FLEET_SCENARIO@ " + json.dumps({
            "phase": "notices", "/api/initialize": [{"initialize": FLEET_INIT}],
            "/api/notifyEvent": NOTICE_ANSWERS[answers], "/api/notifyEvent2": NOTICE_ANSWERS[answers]}))
    if p.mode != 2:
        new.append("key record hold %d" % PANIC_HOLD_MS)
    p.lines[at + 1:at + 1] = [(text, p.boot, None) for text in new]
    p.lines.insert(1, ("# the fleet server turns event notices on; in the healthy phase it answers them: %s" % answers,
                       1, None))
    p.notices = answers


def remount_handed_over(p, state):
    """The board's start mounts the cards: one the phone held at the end of a boot (unmounted
    for it) is mounted again, as board-sim's next boot does not do by itself."""
    if p.m["wifi_sd"] and not state["pulled"].get(0):
        p.add("card_switch 0 insert")


def clear_all(p, state, slots, service):
    """Every fault cleared, the cards in, the link up and the server answering (between boots)."""
    for slot in slots:
        if state["filled"][slot]:
            # Room again (the geometry a fill declared stays, and a format would leave a card
            # too small to use).
            p.add("card_fill %d 30000000" % slot)
            state["filled"][slot] = False
        if state["fault"][slot]:
            p.add("card_fault %d clear" % slot, ("clear", slot))
        if state["pulled"][slot]:
            p.add("card_switch %d insert" % slot, ("insert", slot))
        state["fault"][slot] = state["pulled"][slot] = False
    if service != "none":
        p.add("link up")
        p.add("link slow %s 0" % server_name(service))
        server_normal(p, service)


def server_name(service):
    return {"vosk": "fleet", "velmor": "fleet", "zlx4": "zlx4", "tramo": "smtp"}[service]


def service_lines(p, service):
    if service == "none":
        return
    if service in ("vosk", "velmor", "zlx4"):
        p.add("env USE_MISC_DONGLE 1")
        p.add("usb 0b95:7720")
        p.add("netif eth0 00:0e:c6:aa:bb:cc")
    p.add("setting 3G/LTE NET_3G_ENABLE 1")
    if service == "vosk":
        p.add("setting PELINOR NET_VOSK_ENABLE 1")
        p.add("setting PELINOR NET_VOSK_URL http://127.0.0.1:$RELAY_FLEET")
    elif service == "velmor":
        p.add("setting ZLX NET_ENABLE 1")
        p.add("setting ZLX NET_URL http://127.0.0.1:$RELAY_FLEET")
    elif service == "zlx4":
        for line in ("NET_ENABLE 1", "NET_URL http://127.0.0.1:$RELAY_ZLX4", "NET_UPLOAD_DRV 1", "NET_UPLOAD_EVENT 1",
                     "NET_EVENT_GSENSOR 1", "NET_EVENT_PRE 3", "NET_EVENT_POST 3"):
            p.add("setting ZLX4 " + line)
    elif service == "tramo":
        for line in ("3G/LTE NET_3G_APN internet.test", "TRAMO NET_TRAMO_ENABLE 1",
                     "TRAMO NET_TRAMO_EMAIL rz6@device.test", "TRAMO NET_TRAMO_ID tramo",
                     "TRAMO NET_TRAMO_PASS ZG92ZXB3", "TRAMO NET_TRAMO_ADMIN_PASSWORD MTIzNA==",
                     "TRAMO NET_TRAMO_USE_SSL 0", "TRAMO NET_TRAMO_SMTP_SERVER 127.0.0.1:$RELAY_SMTP",
                     "TRAMO NET_TRAMO_SMTP_USE_AUTH 0", "TRAMO NET_TRAMO_POP3_SERVER 127.0.0.1:@POP3_PORT@",
                     "TRAMO NET_TRAMO_POP3_CHECK_INTERVAL 60", "TRAMO NET_TRAMO_USER0_EMAIL ann@fleet.test",
                     "TRAMO NET_TRAMO_USER0_PASSWORD NDMyMQ==", "TRAMO NET_TRAMO_USER0_EMAIL_NOTIFY_GSENSOR 1",
                     "TRAMO NET_TRAMO_USER0_EMAIL_ALERT_GSENSOR 1"):
            p.add("setting " + line)
        p.add("usb 1bc7:0021")
        p.add("modem /dev/ttyACM0 family he910")
        p.add("modem /dev/ttyACM3 family he910")


def server_normal(p, service):
    if service in ("vosk", "velmor"):
        p.add("host_file @FLEET_SCENARIO@ " + json.dumps({"phase": "normal",
                                                          "/api/initialize": [{"initialize": FLEET_INIT}]}))
    elif service == "zlx4":
        p.add("host_file @ZLX4_SCENARIO@ " + json.dumps({"netconfig": ZLX4_NETCONFIG}))


def random_step(rnd, p, state, slots):
    """One random step and a pause after it."""
    m, service = p.m, p.service
    kinds = ["card_fault", "card_fault", "pull", "fill", "panic", "pause", "signal"]
    if m["junction"]:
        kinds += ["acc", "alarm"]
    if service != "none":
        kinds += ["link", "link", "server"]
        if service in ("vosk", "zlx4"):
            kinds.append("remote")
    if m["wifi_sd"]:
        kinds += ["phone", "phone"]
    kind = rnd.choice(kinds)
    slot = rnd.choice(slots)
    if kind == "card_fault":
        action = rnd.choice(["fail EIO", "fail EIO 3", "fail ENOSPC", "stall 400", "lose", "full", "clear"])
        if action == "clear":
            p.add("card_fault %d clear" % slot, ("clear", slot))
            state["fault"][slot] = False
        else:
            p.add("card_fault %d %s" % (slot, action), ("fault", slot))
            state["fault"][slot] = True
    elif kind == "pull":
        if state["pulled"][slot]:
            p.add("card_fault %d clear" % slot, ("clear", slot))
            p.add("card_switch %d insert" % slot, ("insert", slot))
            state["pulled"][slot] = state["fault"][slot] = False
        else:
            # The board's order: writes fail first, the device goes half a second later.
            p.add("card_fault %d fail EIO" % slot, ("pull", slot))
            p.add("run 0.5")
            p.add("card_switch %d pull" % slot, ("pull", slot))
            state["pulled"][slot] = state["fault"][slot] = True
    elif kind == "fill":
        p.add("card_fill %d %d" % (slot, rnd.choice([150000, 320000, 600000, 1200000])), ("fill", slot))
        state["filled"][slot] = True
    elif kind == "panic":
        p.add("key record hold %d" % PANIC_HOLD_MS)
    elif kind == "pause":
        pass
    elif kind == "signal":
        p.add("signal USR2", ("signal", None))
    elif kind == "acc":
        p.add("micom_do acc 0", ("acc", None))
        p.add("run %d" % rnd.randint(2, 8))
        p.add("micom_do acc 1")
    elif kind == "alarm":
        p.add("micom_do alarm_in 1")
        p.add("run 2")
        p.add("micom_do alarm_in 0")
    elif kind == "link":
        verb = rnd.choice(["down", "up", "hang"])
        p.add("link %s" % verb)
        state["link"] = verb
    elif kind == "server":
        name = server_name(service)
        if service == "tramo" or rnd.random() < 0.4:
            p.add("link slow %s %d" % (name, rnd.choice([0, 300, 2500])))
        elif service in ("vosk", "velmor"):
            p.add("host_file @FLEET_SCENARIO@ " + json.dumps(
                {"phase": "errors%d" % rnd.randint(0, 999), "/api/initialize": [{"initialize": FLEET_INIT}],
                 "*": [{"status": 503}, {"delay": 10}, {"delay": 1}]}))
        else:
            p.add("host_file @ZLX4_SCENARIO@ " + json.dumps(
                {"netconfig": ZLX4_NETCONFIG, "*": [{"status": 503}, {"delay": 12}, {}]}))
    elif kind == "remote":
        if service == "zlx4":
            cmd = rnd.choice([{"cmd": "MEDIAFORMAT", "seq": rnd.randint(1, 999), "data": 0},
                              {"cmd": "UPDATENETCONFIG", "seq": rnd.randint(1, 999), "data": 0,
                               "arg": dict(ZLX4_NETCONFIG, reserved=0)}])
            p.add("host_file @ZLX4_SCENARIO@ " + json.dumps({"netconfig": ZLX4_NETCONFIG, "commands": [cmd]}),
                  ("remote", cmd["cmd"]))
        else:
            init = json.loads(json.dumps(FLEET_INIT))
            if rnd.random() < 0.5:
                init["commands"] = [{"code": 9, "setting_ini_text": "[RECORD]\r\nEVTREC_PRE=4\r\n"}]
                what = "setting"
            else:
                init["commands"] = [{"code": 1, "firmware": {"name": "9.9.9-chaos.img"}, "image_file": "@FIRMWARE@",
                                     "image_path": "/fw/9.9.9-chaos.img"}]
                what = "firmware"
            p.add("host_file @FLEET_SCENARIO@ " + json.dumps({"phase": "remote%d" % rnd.randint(0, 999),
                                                              "/api/initialize": [{"initialize": init}],
                                                              "/fw/9.9.9-chaos.img": [{"image_file": "@FIRMWARE@"}]}),
                  ("remote", what))
    elif kind == "phone":
        # The hand-over is no fault of the card; an access that fails is one.
        if state["phone"]:
            p.add("isdio phone give", ("phone", None))
        else:
            p.add("isdio phone take", ("phone", None))
            if rnd.random() < 0.5:
                p.add("isdio fail %d" % rnd.randint(1, 3), ("fault", 0))
        state["phone"] = not state["phone"]
    p.add("run %d" % rnd.randint(2, 9))


# ---- what happened while it ran ---------------------------------------------------------------
def card_look(root, slot, cluster):
    """The recordings (.mdt under media/) of a card with their sizes, the KB its files take as
    the board layer's statfs counts them (files rounded up to clusters, one cluster a folder),
    and the KB of media of each kind as the recorder's overwrite measures it (every file under
    media/normal/ and media/event/ rounded up to clusters, no folders). One walk and one lstat a
    file: a recording listed is counted at the same size, even while the recorder removes files."""
    files, used, media = {}, 0, {"normal": 0, "event": 0}
    folder = os.path.join(root, "mnt/mmc%d" % slot)
    top_media = os.path.join(folder, "media") + os.sep
    kinds = [(kind, os.path.join(folder, "media", kind) + os.sep) for kind in media]
    for top, dirs, names in os.walk(folder):
        used += len(dirs)
        for name in names:
            path = os.path.join(top, name)
            try:
                size = os.lstat(path).st_size
            except OSError:
                continue
            clusters = (size + cluster - 1) // cluster
            used += clusters
            for kind, prefix in kinds:
                if path.startswith(prefix):
                    media[kind] += clusters
            if name.endswith(".mdt") and path.startswith(top_media):
                files[os.path.relpath(path, root)] = size
    return files, used * cluster // 1024, {k: v * cluster // 1024 for k, v in media.items()}


def steady_look(root, slot):
    """A card's look (see card_look) with its capacity: walked again until two walks in a row list
    the same recordings (at most four walks), so that no recording went between two listed ones
    while it walked; past that, the recordings the last walk no longer found are taken as still
    there in the free space. The capacity is the smaller read before and after (a fill)."""
    geo = geometry(root, slot)
    capacity, cluster = geo["capacity_kb"], geo["cluster"]
    look = card_look(root, slot, cluster)
    gone = {}
    for _ in range(3):
        again = card_look(root, slot, cluster)
        gone = {}
        for rel, size in look[0].items():
            if rel not in again[0]:
                kind = rel.split(os.sep)[3]
                gone[kind] = gone.get(kind, 0) + (size + cluster - 1) // cluster * cluster // 1024
        same = set(again[0]) == set(look[0])
        look = again
        if same:
            gone = {}
            break
    capacity = min(capacity, geometry(root, slot)["capacity_kb"])
    files, used, media = look
    media = {k: v + gone.get(k, 0) for k, v in media.items()}
    return {"files": files, "free": capacity - used - sum(gone.values()), "capacity": capacity, "media": media,
            "media_kb": sum(media.values()), "at": time.time()}


def geometry(root, slot):
    conf = {"capacity_kb": 31162880, "cluster": 32768}
    try:
        with open(os.path.join(root, "sim/card/mmc%d.conf" % slot)) as f:
            for line in f:
                k, _, v = line.partition(" ")
                if k in conf:
                    conf[k] = int(v)
    except (OSError, ValueError):
        pass
    return conf


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Sampler(threading.Thread):
    """Looks at the root four times a second while board-sim plays: the recordings on each card
    and its free space (a recording gone since the last look was removed then, on the card as it
    was at that look), the slots' faults and presence, formats, flags, boots, and the marks of the
    healthy phase (with what waited on the cards for the server then)."""

    def __init__(self, root, plant=None, top=None, service="none", server_log=None):
        super().__init__(daemon=True)
        self.root, self.plant, self.top, self.service, self.server_log = root, plant, top, service, server_log
        self.log_lines = {}       # mark: the requests in the server's log then
        self.queues = {}          # mark: what waited on the cards for the server then
        self.first_seen = {}      # recording (or "queue:" name): when a look first found it
        self.last_sizes = {}      # slot: the recordings' sizes at the last look
        self.shrunk = {}          # slot: {recording: (when it last shrank, its size before the cuts, boot)}
        self.detect = {}          # slot: its card-detect word at the last look that read one
        self.stop_flag = threading.Event()
        # dicts: t, slot, rel, kind, size, count (of its kind), free_kb, media_kb, kind_kb (its kind's
        # media), cut_kb and cut_boot (cuts seen just before it went, and the boot then)
        self.removals = []
        self.trouble = {0: [], 1: []}  # (t, troubled) changes per slot
        self.formats = []         # (t, mkdosfs line)
        self.flags = set()        # slots whose corrupted-card flag was seen
        self.boot_start = {}      # boot: first seen
        self.snapshots = {}       # name: first seen
        self.growth = []          # (t, bytes of recordings on the cards)
        self.planted = False

    def look(self):
        t = time.time()
        state = {}
        for slot in (0, 1):
            state[slot] = steady_look(self.root, slot)
            fault = read_text(os.path.join(self.root, "sim/card/mmc%d.fault" % slot)).split()
            detect = read_text(os.path.join(self.root, "proc/mmc%d_cd" % slot)).strip()
            # Caught empty while board-sim rewrites it: the card is as it was at the last look.
            detect = self.detect[slot] = detect or self.detect.get(slot, "")
            troubled = (len(fault) > 1 and fault[1] != "clear") or detect == "0"
            if not self.trouble[slot] or self.trouble[slot][-1][1] != troubled:
                self.trouble[slot].append((t, troubled))
            if os.path.exists(os.path.join(self.root, "mnt/user0/corrupted_sd%d" % slot)):
                self.flags.add(slot)
        # Bytes written to recordings so far: what the files that stayed grew by, and the new ones.
        written = self.growth[-1][1] if self.growth else 0
        for slot, card in state.items():
            files = card["files"]
            before = self.last_sizes.get(slot, {})
            written += sum(max(0, size - before.get(rel, 0)) for rel, size in files.items() if rel in before or
                           self.growth)
            self.last_sizes[slot] = files
            for rel in files:
                self.first_seen.setdefault(rel, t)
        self.growth.append((t, written))
        if self.service != "none":
            for name in queued(self.root, self.service):
                self.first_seen.setdefault("queue:" + name, t)
        # Whole lines only: one caught half-written would be taken for good.
        sbin = [l for l in read_text(os.path.join(self.root, "sim/sbin.log")).split("\n")[:-1]
                if l.startswith("mkdosfs")]
        for line in sbin[len(self.formats):]:
            self.formats.append((t, line))
        for name in os.listdir(os.path.join(self.root, "sim")) if os.path.isdir(os.path.join(self.root, "sim")) else []:
            m = re.match(r"recorder(?:\.(\d+))?\.log$", name)
            if m:
                self.boot_start.setdefault(int(m.group(1) or 1), t)
        for name in ("healthy", "event", "end"):
            if self.top and name not in self.snapshots and os.path.exists(os.path.join(self.top, name + ".mark")):
                self.snapshots[name] = t
                # The server's log counted before the cards are listed: a file listed then that
                # goes up meanwhile has its arrival counted after the mark.
                self.log_lines[name] = len(read_text(self.server_log).splitlines()) if self.server_log else 0
                self.queues[name] = queued(self.root, self.service)
        if self.plant == "lost" and "healthy" in self.snapshots and "end" not in self.snapshots:
            lose_queued(self.root, self.service)
        if self.plant == "removals" and "healthy" in self.snapshots and not self.planted:
            # A recording removed by nothing the rules allow, on a roomy card.
            kept = sorted(state[0]["files"])
            if kept:
                os.remove(os.path.join(self.root, kept[0]))
                self.planted = True
        return t, state

    def run(self):
        last = None
        while not self.stop_flag.is_set():
            try:
                t, state = self.look()
            except OSError:
                time.sleep(0.25)
                continue
            if last:
                self.compare(t, last, state)
            last = state
            time.sleep(0.25)

    def compare(self, t, last, state):
        """Books what went between two looks, on the card as it was at the earlier one (with the
        smaller capacity of the two: a fill between them counts). The recorder cuts a recording
        REMOVE_SHRINK_STEP at a time before it unlinks it, so a look can fall inside a removal:
        cuts seen just before a recording went are booked with it (cut_kb, and the boot that
        ran then: they are its removal's if that boot logged it)."""
        boot = max(self.boot_start) if self.boot_start else 1
        for slot in (0, 1):
            card, now = last[slot], state[slot]["files"]
            before = card["files"]
            shrunk = self.shrunk.setdefault(slot, {})
            for rel, size in now.items():
                if rel in before and size < before[rel]:
                    when, full, was = shrunk.get(rel, (None, 0, 0))
                    if when is None or t - when > SHRINK_BOUND or was != boot:
                        full = before[rel]
                    shrunk[rel] = (state[slot]["at"], full, boot)
            fill_kb = max(0, card["capacity"] - state[slot]["capacity"])
            for rel in set(before) - set(now):
                kind = rel.split(os.sep)[3]
                when, full, cut_boot = shrunk.pop(rel, (None, 0, 0))
                cut = full - before[rel]
                if when is None or t - when > SHRINK_BOUND or cut <= 0 or cut % REMOVE_SHRINK_STEP:
                    cut = 0
                self.removals.append({
                    "t": t, "slot": slot, "rel": rel, "kind": kind, "size": before[rel],
                    "free_kb": card["free"] - fill_kb,
                    "count": sum(1 for r in before if r.split(os.sep)[3] == kind),
                    "media_kb": card["media_kb"], "kind_kb": card["media"].get(kind, 0),
                    "cut_kb": cut // 1024, "cut_boot": cut_boot})

    FIELDS = ("removals", "trouble", "formats", "flags", "boot_start", "snapshots", "growth", "queues", "first_seen",
              "log_lines")

    def save(self, path):
        with open(path, "w") as f:
            json.dump({k: sorted(v) if isinstance(v, set) else v for k, v in
                       ((k, getattr(self, k)) for k in self.FIELDS)}, f)

    def load(self, path):
        with open(path) as f:
            data = json.load(f)
        for k in self.FIELDS:
            setattr(self, k, data.get(k, getattr(self, k)))
        self.trouble = {int(k): v for k, v in self.trouble.items()}
        self.boot_start = {int(k): v for k, v in self.boot_start.items()}
        self.flags = set(self.flags)

    def troubled(self, slot, t0, t1, margin=3.0):
        """Whether the slot had a fault or was out at some moment of [t0 - margin, t1 + margin]."""
        changes = self.trouble[slot]
        for i, (t, bad) in enumerate(changes):
            end = changes[i + 1][0] if i + 1 < len(changes) else float("inf")
            if bad and t <= t1 + margin and end >= t0 - margin:
                return True
        return False


# ---- the checks -------------------------------------------------------------------------------
SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:")


class Evidence:
    """What a run left: the plan, board-sim's summary, the boots' outputs, the sampler's looks,
    the servers' logs."""

    def __init__(self, plan, root, summary, sampler, server_log=None, smtp_store=None):
        self.plan, self.root, self.summary, self.s = plan, root, summary, sampler
        self.server_log, self.smtp_store = server_log, smtp_store
        self.outs = []
        n = 1
        while os.path.exists(self.log_path(n)):
            self.outs.append(read_text(self.log_path(n)))
            n += 1
        # "boots: 3 (1: user break, status 0; 2: power cut, status 97; ...)"
        m = re.search(r"^boots: \d+ \((.*)\)$", summary, re.M)
        self.ends = [tuple(x.rsplit(", status ", 1)) for x in m.group(1).split("; ")] if m else []
        self.ends = [(e.split(": ", 1)[1], st) for e, st in self.ends]
        if not m and self.outs:
            st = re.search(r"exit status (-?\d+)", summary)
            self.ends = [("?", st.group(1) if st else "?")]
        self.skipped = {int(x) for x in re.findall(r"note: step (\d+) \(\w+\) skipped", summary)}

    def log_path(self, boot):
        return os.path.join(self.root, "sim/recorder.log" if boot == 1 else "sim/recorder.%d.log" % boot)

    def boot_span(self, boot):
        try:
            end = os.path.getmtime(self.log_path(boot))
        except OSError:
            end = 0
        return self.s.boot_start.get(boot, end), end


def fail_list(check, items):
    return [(check, x) for x in items]


def check_ends(ev):
    """No sanitizer report and no unplanned end in any boot; a boot that ended before its own end
    step did so for a step of it (or a fault it started with)."""
    out = []
    info = ev.plan.line_info()
    for boot, text in enumerate(ev.outs, 1):
        m = SANITIZER.search(text)
        if m:
            line = text[:m.start()].count("\n") + 1
            out.append("boot %d: sanitizer report at line %d of %s: %s" % (
                boot, line, os.path.basename(ev.log_path(boot)), text[m.start():].splitlines()[0][:160]))
    planned_cut = {b for b, tag in info.values() if tag and tag[0] == "cut"}
    explaining = ("fault", "pull", "remote", "phone", "acc", "signal", "fill", "clear", "insert")
    texts = ev.plan.text().splitlines()
    for boot, (end, status) in enumerate(ev.ends, 1):
        if status not in ("0", "97"):
            out.append("boot %d: ended %s, status %s" % (boot, end, status))
            continue
        if status == "97" and boot not in planned_cut:
            out.append("boot %d: a power cut no cut line planned" % boot)
        lines = [n for n, (b, _) in info.items() if b == boot]
        end_lines = [n for n in lines if info[n][1] and info[n][1][0] in ("end", "cut")]
        term = [n for n in end_lines if texts[n - 1] == "signal TERM" and n not in ev.skipped]
        text = ev.outs[boot - 1] if boot <= len(ev.outs) else ""
        if term and status == "0" and term_answered_otherwise(end, text):
            # A TERM ends the program: a restart in answer to it is a boot no step explains.
            out.append("boot %d: answered the TERM of line %d with a %s, not a user break" % (boot, term[0], end))
            continue
        if boot == len(ev.plan.text().split("\nboot\n")) and status == "0" and not end.startswith("user break"):
            # The healthy boot has no fault to explain an end of its own: it ends by its TERM.
            out.append("boot %d (the healthy one): ended %s, not by its TERM%s" % (
                boot, end, " (the board boots again)" if end.startswith("reboot") else ""))
            continue
        if not end_lines or status == "97" or (term and end.startswith("user break")) or \
                (not any(n in ev.skipped for n in end_lines) and not term):
            continue  # (a cut armed and come: its status is checked above)
        # Ended before its end step: explained by a step it played, or a fault it began with.
        played = [n for n in lines if n not in ev.skipped and info[n][1] and info[n][1][0] in explaining]
        earlier = [n for n, (b, tag) in info.items() if b < boot and tag and tag[0] in ("fault", "pull", "remote")]
        if not played and not earlier:
            skipped = [n for n in lines if n in ev.skipped]
            out.append("boot %d: ended early (%s, status %s) and nothing played in it explains that; %s" % (
                boot, end, status, "steps skipped from line %d" % min(skipped) if skipped else
                "its TERM came as it was ending already"))
    if len(ev.outs) < len(ev.plan.text().split("\nboot\n")):
        out.append("%d boots ran, the scenario has %d" % (len(ev.outs), len(ev.plan.text().split("\nboot\n"))))
    return fail_list("ends", out)


def end_kind(ev, boot):
    return ev.ends[boot - 1][0] if boot <= len(ev.ends) else "?"


def excused(ev, slot, mtime, born=None):
    """A file open while its card had a fault or was out, or at the end of a boot cut or killed,
    may end in a record that is not whole or hold what a lost write left. It was open from when it
    was first seen; as long as the boot lasted, when it did not close (failed writes leave its
    time as it was)."""
    born = mtime if born is None else born
    until = mtime
    for boot in range(1, len(ev.outs) + 1):
        start, end = ev.boot_span(boot)
        if start - 1 <= born <= end:
            until = max(until, end)
    if ev.s.troubled(slot, born, until):
        return True
    for boot in range(1, len(ev.outs) + 1):
        start, end = ev.boot_span(boot)
        kind = end_kind(ev, boot)
        if ("power cut" in kind or "killed" in kind) and start - 1 <= mtime <= end + 5:
            return True
    return False


def stand_in(st):
    """An earlier run's recording as board-sim's prefill makes it: a sparse file, never read."""
    return st.st_size >= (64 << 10) and st.st_blocks * 512 < st.st_size // 8


def check_files(ev):
    """Recordings, driving files and the cards' logs read to their end (their end record for a
    recording); one written through a fault, a cut or a kill to its last whole record."""
    out = []
    for slot in (0, 1):
        card = os.path.join(ev.root, "mnt/mmc%d" % slot)
        for top, _, files in os.walk(card):
            for name in sorted(files):
                path = os.path.join(top, name)
                rel = os.path.relpath(path, ev.root)
                st = os.stat(path)
                if stand_in(st):
                    continue
                ok_torn = excused(ev, slot, st.st_mtime, ev.s.first_seen.get(rel))
                try:
                    if name.endswith(".mdt") and "/media/" in "/" + rel:
                        _, records = read_mdt(path, torn_ok=ok_torn)
                        if not ok_torn and (not records or records[-1].rtype != REC_END):
                            out.append("%s: no end record (%d records), written at %s by no cut, kill or fault" % (
                                rel, len(records), time.strftime("%H:%M:%S", time.localtime(st.st_mtime))))
                    elif name.endswith(".drv") and "/driving/" in "/" + rel:
                        read_drv_times(path)
                    elif name in ("system.log", "error.log") and rel.endswith("/log/" + name):
                        read_log_records(path)
                except MdtError as e:
                    if not ok_torn:
                        out.append("%s: %s" % (rel, str(e).replace(path, "").strip(": ")))
    return fail_list("files", out)


def log_limits(outs):
    """The overwrite's limits as the recorder logged them: (largest free-space limit, smallest
    media limit of a single card in mode 3, smallest count limits of normal and event files,
    smallest media share limits of normal and event files in mode 3)."""
    text = "\n".join(outs)
    free = [int(x) for x in re.findall(r"limit sizeK:(\d+)KB", text)]
    media = [int(x) for x in re.findall(r"media Limit sizeK (-?\d+)KB", text)]
    counts = re.findall(r"INIT MAX FILE COUNT, Normal (\d+), Event (\d+)", text)
    normal = min([int(a) for a, _ in counts if int(a) > 0] or [10 ** 9])
    event = min([int(b) for _, b in counts if int(b) > 0] or [10 ** 9])
    shares = re.findall(r"Normal Limit\[\d+%\] (-?\d+)KB, Event Limit\[\d+%\] (-?\d+)KB", text)
    share = {"normal": min([int(a) for a, _ in shares] or [10 ** 9]),
             "event": min([int(b) for _, b in shares] or [10 ** 9])}
    return (max(free) if free else 0), (min(media) if media else None), {"normal": normal, "event": event}, share


FORMAT_ASKED = re.compile(r"SD format_mask = (\d+), format mode \d+ : (\w+) FORMAT")


def boot_at(ev, t):
    """The boot that ran at host time T (by the sampler's first look at each boot's output)."""
    boot = 1
    for b, start in sorted(ev.s.boot_start.items()):
        if start <= t + 1:
            boot = b
    return boot


def format_verdicts(ev):
    """Each format the sampler saw as (t, slot, mkdosfs line, None when the rules asked for it,
    else why not). The recorder formats at a start only, and logs what asked: a remote format
    command taken in an earlier boot, the automatic format of a model that has it for a card
    counted failing (a fault injected on it before that start), or the format key (no step
    presses it). Each request logged formats once, and what asked is used up by the format it
    asked for: a later format of the card needs a new command, or the card failing again since."""
    out = []
    used = {}
    done = {}  # slot: (t, boot) of its last format the rules asked for that ran to its end
    for t, line in ev.s.formats:
        m = re.search(r"mmcblk(\d)", line)
        slot = int(m.group(1)) if m else -1
        boot = boot_at(ev, t)
        text = ev.outs[boot - 1] if boot <= len(ev.outs) else ""
        asked = [kind for mask, kind in FORMAT_ASKED.findall(text) if slot >= 0 and int(mask) & (1 << slot)]
        n = used.get(boot, 0)
        used[boot] = n + 1
        since_t, since_boot = done.get(slot, (None, 0))
        earlier = [tag for _, b, tag in ev.plan.lines if since_boot <= b < boot and tag]
        again = " since its format in boot %d" % since_boot if since_boot else ""
        if n >= len(asked):
            why = "boot %d logs %s" % (boot, "no format request" if not asked else
                                       "%d format request(s), this is one more" % len(asked))
        elif asked[n] == "REMOTE" and ("remote", "MEDIAFORMAT") not in earlier:
            why = "a remote format in boot %d, and no remote command asked for one%s" % (boot, again)
        elif asked[n] == "AUTO" and not ev.plan.m.get("autoformat"):
            why = "an automatic format in boot %d on a model without it" % boot
        elif asked[n] == "AUTO" and not any(tag[0] in ("fault", "pull") and tag[1] == slot for tag in
                                            [tag for _, b, tag in ev.plan.lines if b < boot and tag]):
            why = "an automatic format in boot %d of a card no fault was injected on" % boot
        elif asked[n] == "AUTO" and since_t is not None and not ev.s.troubled(slot, since_t, t):
            why = "an automatic format in boot %d of a card that had no fault%s" % (boot, again)
        elif asked[n] not in ("REMOTE", "AUTO"):
            why = "a %s format in boot %d, and no step asked for one" % (asked[n].lower(), boot)
        else:
            why = None
        kind = end_kind(ev, boot)
        if why is None and "power cut" not in kind and "killed" not in kind:
            done[slot] = (t, boot)  # (one cut short may be made again at the next start)
        out.append((t, slot, line, why))
    return out


def removal_verdict(r, limits, logged, formats, troubled):
    """None when a removal is one the rules allow, else why not. R: the sampler's removal;
    LOGGED: the board paths the recorder logged as removed; FORMATS: the mkdosfs runs (t, line)
    the rules asked for; TROUBLED: its card had a fault or was out then."""
    free_limit, media_limit, counts, share = limits
    board = "/" + r["rel"]
    if any(abs(t - r["t"]) < 60 and ("mmcblk%d" % r["slot"]) in line for t, line in formats):
        return None  # a format asked for
    if troubled and r["size"] < (1 << 20):
        return None  # a recording that failed its first writes, dropped
    if board not in logged:
        return "removed with no removal logged by the recorder and no format"
    if r["free_kb"] < free_limit + REMOVAL_SLACK_K:
        return None
    # Mode 3 on one card: a try removes a normal recording, then an event one, each only while
    # its kind is over its share (when logged), and measures the media again only after both:
    # the normal ones of the try count for the event one (RECENT_KB).
    kind_share = share.get(r["kind"], 10 ** 9)
    over_share = kind_share >= 10 ** 9 or r.get("kind_kb", 0) > kind_share - REMOVAL_SLACK_K
    if media_limit is not None and over_share and \
            r["media_kb"] + r.get("recent_kb", 0) > media_limit - REMOVAL_SLACK_K:
        return None
    if r["count"] > counts.get(r["kind"], 10 ** 9):
        return None
    return "removed while %d KB were free (limit %d KB), %d %s files, %d KB of media%s" % (
        r["free_kb"], free_limit, r["count"], r["kind"], r["media_kb"],
        (" (media limit %d KB)" % media_limit) if media_limit is not None else "")


def check_removals(ev):
    """Every recording removed went by the overwrite while a limit was exceeded, or by a format
    the rules asked for; a format nothing asked for fails by itself (it removes every recording)."""
    out = []
    asked = []
    for t, _, line, why in format_verdicts(ev):
        if why:
            out.append("%s (at %s): a format nothing asked for: %s" % (
                line, time.strftime("%H:%M:%S", time.localtime(t)), why))
        else:
            asked.append((t, line))

    def removed_in(boot):
        text = ev.outs[boot - 1] if 1 <= boot <= len(ev.outs) else ""
        return set(re.findall(r"removed: (/mnt/mmc\d/\S+)", text))

    booked = []
    for r in ev.s.removals:
        cut = r.get("cut_kb", 0)
        if cut and "/" + r["rel"] in removed_in(r.get("cut_boot", 0)):
            # Cut by the removal its boot logged: the card as it was before the cuts.
            r = dict(r, size=r["size"] + cut * 1024, free_kb=r["free_kb"] - cut, media_kb=r["media_kb"] + cut,
                     kind_kb=r.get("kind_kb", 0) + cut)
        booked.append(r)
    for i, r in enumerate(booked):
        # The limits and removals the recorder logged in the boot that ran then, or the one
        # before (a removal at a boot's very end can be seen as the next one starts).
        boot = boot_at(ev, r["t"])
        texts = ev.outs[max(0, boot - 2):boot]
        logged = removed_in(boot) | removed_in(boot - 1)
        # An event recording goes in the same try as the normal ones since the last event one.
        recent = 0
        if r["kind"] == "event":
            for q in reversed(booked[:i]):
                if q["slot"] != r["slot"] or q["t"] >= r["t"]:
                    continue
                if q["kind"] == "event" or r["t"] - q["t"] > PASS_STEP:
                    break
                recent += q["size"] // 1024
        why = removal_verdict(dict(r, recent_kb=recent), log_limits(texts), logged, asked,
                              ev.s.troubled(r["slot"], r["t"] - 1, r["t"]))
        if why:
            out.append("%s (at %s): %s" % (r["rel"], time.strftime("%H:%M:%S", time.localtime(r["t"])), why))
    return fail_list("removals", out)


def faulted_slots(plan):
    return {tag[1] for _, _, tag in plan.lines if tag and tag[0] in ("fault", "pull")}


def check_clean(ev):
    """A card with no fault injected gets no corrupted flag, no write-failure count and no format
    (but the format a remote command asked for)."""
    out = []
    faulted = faulted_slots(ev.plan)
    formats = format_verdicts(ev)
    for slot in range(ev.plan.cards):
        if slot in faulted:
            continue
        if slot in ev.s.flags or os.path.exists(os.path.join(ev.root, "mnt/user0/corrupted_sd%d" % slot)):
            out.append("card %d: a corrupted-card flag (/mnt/user0/corrupted_sd%d) with no fault injected" % (
                slot, slot))
        for boot, text in enumerate(ev.outs, 1):
            m = re.search(r"Write Error Occure SD%d|write failure counted.*(?:SD|card |slot )%d" % (slot + 1, slot),
                          text)
            if m:
                out.append("card %d: boot %d logs %r with no fault injected" % (slot, boot, m.group(0)))
        for _, fslot, line, why in formats:
            if fslot == slot and why:
                out.append("card %d: formatted (%s) with no fault injected: %s" % (slot, line, why))
    return fail_list("clean", out)


def usable_slots(plan):
    return list(range(plan.cards))


def enabled_channels(plan):
    """The camera channels the scenario's settings switch on: channel 0 unless switched off, the
    rear camera's channel 1 on the models that have its input when switched on (both as the
    settings' defaults and the model's inputs make them)."""
    on = {0: True, 1: False}
    for text, _, _ in plan.lines:
        m = re.match(r"setting DEVICE CH(\d)_ENABLE (\d+)$", text)
        if m:
            on[int(m.group(1))] = m.group(2) != "0"
    return [ch for ch in range(plan.m.get("channels", 1)) if on.get(ch)]


def panic_channels(plan):
    """The enabled channels the panic key's event records (the channel mask of its settings)."""
    mask = 1
    for text, _, _ in plan.lines:
        m = re.match(r"setting EVENT RECBTN_RECCH (\d+)$", text)
        if m:
            mask = int(m.group(1))
    return [ch for ch in enabled_channels(plan) if mask & (1 << ch)]


def healthy_reached(ev):
    """Whether the healthy phase was played whole: the recorder ran through it (the marks are
    written after its end too, as a host file step is)."""
    last = len(ev.plan.lines)
    marks = [n for n, (text, _, _) in enumerate(ev.plan.lines, 1) if text.endswith((".mark healthy", ".mark end"))]
    return len(marks) == 2 and not any(marks[0] <= n <= last for n in ev.skipped) and \
        "end" in ev.s.snapshots and "healthy" in ev.s.snapshots


def video_times(ev, t0, t1):
    """Channel -> the times (the frames' own stamps, host clock) of the video frames on the
    usable cards that were taken in [t0, t1]."""
    found = {}
    for slot in usable_slots(ev.plan):
        for top, _, files in os.walk(os.path.join(ev.root, "mnt/mmc%d" % slot)):
            for name in files:
                path = os.path.join(top, name)
                try:
                    st = os.stat(path)
                    if not name.endswith(".mdt") or stand_in(st) or st.st_mtime < t0 - 2:
                        continue
                    records = read_mdt(path, torn_ok=True)[1]
                except (OSError, MdtError):
                    continue
                for r in records:
                    t = r.time + r.ms / 1000.0
                    if r.rtype == REC_VIDEO and t0 <= t <= t1:
                        found.setdefault(r.chan, []).append(t)
    return {ch: sorted(ts) for ch, ts in found.items()}


def host_stalls(ev):
    """The time the simulated camera itself reports the host did not run the board (it stamps on
    the host's clock, as the samples and the frames are): no frames could come then, whatever the
    recorder does. Merged: each camera reports the same stall of the whole board."""
    stalls = []
    for a, b in sorted((float(a), float(b)) for a, b in HOST_STALL.findall(ev.outs[-1] if ev.outs else "")):
        if stalls and a <= stalls[-1][1]:
            stalls[-1] = (stalls[-1][0], max(stalls[-1][1], b))
        else:
            stalls.append((a, b))
    return stalls


def check_recording(ev):
    """In the healthy phase recording runs as the record mode makes it. A mode that records
    continuously (1, 3, 4): the recordings on the cards grow within every RECORDING_BOUND seconds,
    and every enabled channel has frames on them with no gap longer than that from the phase's
    start to its end. The mode that records only events (2): the phase's panic event reaches a
    card within the bound after its last second, with frames of its time of every enabled channel
    it records. Host stalls the camera reported are left out of each gap."""
    out = []
    t0, t1 = ev.s.snapshots.get("healthy"), ev.s.snapshots.get("end")
    if not healthy_reached(ev):
        return fail_list("recording", ["the healthy phase was not played: boot %d ended %s before it" % (
            len(ev.outs), end_kind(ev, len(ev.outs)))])
    stalls = host_stalls(ev)

    def unstalled(a, b):
        return (b - a) - sum(max(0.0, min(b, y) - max(a, x)) for x, y in stalls)

    def clock(t):
        return time.strftime("%H:%M:%S", time.localtime(t))

    def first_growth(a, b):
        """The first look in [a, b] that found more written than the last look before a."""
        before = [x for t, x in ev.s.growth if t <= a]
        base = before[-1] if before else 0
        return next((t for t, x in ev.s.growth if a < t <= b and x > base), None)

    channels = enabled_channels(ev.plan)
    if ev.plan.mode == 2:
        te = ev.s.snapshots.get("event")
        if te is None:
            return fail_list("recording", ["the healthy phase's panic key was not pressed"])
        # The key acts within its hold; the event ends EVENT_POST seconds after it.
        due = te + PANIC_HOLD_MS / 1000.0 + EVENT_POST
        grew = first_growth(te, t1)
        if grew is None or unstalled(due, grew) > RECORDING_BOUND:
            out.append("the panic event at %s: nothing new on the cards %s" % (
                clock(te), "to the end of the phase" if grew is None else "until %s" % clock(grew)))
        # The key taken as an event: the phase's G-sensor shock (one in every boot) may record
        # the same seconds, and must not stand for a panic key that was lost.
        if "Panic Event On" not in (ev.outs[-1] if ev.outs else ""):
            out.append("the panic key at %s was not taken as an event (no 'Panic Event On' in boot %d)" % (
                clock(te), len(ev.outs)))
        times = video_times(ev, te - 10, due + 2)
        for ch in panic_channels(ev.plan):
            if not times.get(ch):
                out.append("the panic event at %s: no frames of channel %d of its time on the cards" % (clock(te), ch))
        return fail_list("recording", out)

    looks = [(t, b) for t, b in ev.s.growth if t0 <= t <= t1]
    t_last, b_last = looks[0] if looks else (t0, 0)
    for t, b in looks[1:]:
        if b > b_last:
            t_last, b_last = t, b
        elif unstalled(t_last, t) > RECORDING_BOUND:
            out.append("no new frames on the cards from %s for %d s of the healthy phase (%d s of it a host stall)" % (
                clock(t_last), t - t_last, (t - t_last) - unstalled(t_last, t)))
            break
    times = video_times(ev, t0, t1)
    for ch in channels:
        marks = [t0] + times.get(ch, []) + [t1]
        gap = max(zip(marks, marks[1:]), key=lambda g: unstalled(*g))
        if unstalled(*gap) > RECORDING_BOUND:
            out.append("channel %d: no frames on the cards from %s for %d s of the healthy phase%s" % (
                ch, clock(gap[0]), gap[1] - gap[0], "" if times.get(ch) else " (none in it at all)"))
    return fail_list("recording", out)


def queued(base, service):
    """The names of what waits on a card for the server (whole files of the work or outbox folder)."""
    names = []
    for slot in (0, 1):
        folder = os.path.join(base, "mnt/mmc%d/tmp/%s" % (slot, "outbox" if service == "tramo" else "work"))
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if not name.endswith((".tmp", ".tevent", ".part")):
                    names.append(os.path.join("mnt/mmc%d" % slot, name))
    return names


def lose_queued(base, service):
    """The planted fault of a program that drops its work unsent: every queued file goes."""
    for name in queued(base, service):
        slot, leaf = name.split("/")[1], os.path.basename(name)
        folder = "outbox" if service == "tramo" else "work"
        try:
            os.remove(os.path.join(base, "mnt", slot, "tmp", folder, leaf))
        except OSError:
            pass


def server_entries(path):
    out = []
    for line in read_text(path).splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


# What a queued file becomes on the wire. The work files are named by the local time of their
# event or first record ("YYYYMMDD_HHMMSS", "_N" added for a second seen twice): the v4 service
# sends an event clip with that time as its event time and a drive batch under its file name; the
# fleet service sends an event file with that time as its event time and a drive batch as records
# from that second on (with interval 2 only the odd seconds). An outbox mail is named
# "NNNN_<unique>.eml" and sent with the Message-ID "<unique@...>".
STAMP = re.compile(r"(\d{8}_\d{6})")


def queue_key(service, name):
    """(kind, identity) of a queued file, as arrivals() names what came to the server."""
    leaf = os.path.basename(name)
    if service == "tramo":
        m = re.match(r"\d+_([^.]+)\.eml$", leaf)
        return ("mail", m.group(1)) if m else ("sms" if leaf.endswith(".sms") else "other", leaf)
    m = STAMP.match(leaf)
    if leaf.endswith((".event", ".mdt")):
        return "event", m.group(1) if m else leaf
    if leaf.endswith(".drv"):
        return "drv", leaf if service == "zlx4" else (m.group(1) if m else leaf)
    return "other", leaf


def local_stamp(t, gmt_offset_min):
    return time.strftime("%Y%m%d_%H%M%S", time.gmtime(t + gmt_offset_min * 60))


def field_stamp(d):
    """"YYYYMMDD_HHMMSS" of a decoded date-time record."""
    try:
        return "%04d%02d%02d_%02d%02d%02d" % (d["year"], d["month"], d["day"], d["hour"], d["minute"], d["second"])
    except (KeyError, TypeError):
        return "?"


def arrivals(ev):
    """What reached the test server and was taken (answered 200 or 202, or stored): dicts of kind,
    keys (the identities it may carry, first the one it names), at (host time, None when the log
    does not tell), index (its line in the server's log) and what (the call or the stored file)."""
    out = []
    if ev.plan.service == "tramo":
        store = ev.smtp_store
        for name in sorted(os.listdir(store)) if store and os.path.isdir(store) else []:
            if not name.endswith(".json"):
                continue
            path = os.path.join(store, name)
            data = json.loads(read_text(path) or "{}").get("data", "")
            m = re.search(r"^Message-ID:\s*<([^@>]+)", data, re.M | re.I)
            out.append({"kind": "mail", "keys": [m.group(1) if m else name], "at": os.path.getmtime(path),
                        "index": None, "what": name})
        return out
    if not ev.server_log:
        return out
    for i, e in enumerate(server_entries(ev.server_log)):
        if e.get("cut") or int(e.get("status", 200)) not in (200, 202):
            continue
        path, d = e.get("path", ""), e.get("decoded") or {}
        keys = None
        if path == "/UploadEvent":
            kind, keys = "event", [field_stamp(d.get("event_time"))]
        elif path == "/UploadDriveData":
            kind, keys = "drv", [d.get("file_name", "?")]
        elif path == "/api/uploadEvent":
            kind, keys = "event", [field_stamp((d.get("event_data") or {}).get("event_time"))]
        elif path == "/api/uploadDriveData":
            times = [r["time"] for r in e.get("drive_chain") or [] if "time" in r]
            offset = ((d.get("common") or {}).get("local_time") or {}).get("gmt_offset", 0)
            kind, keys = "drv", [local_stamp(min(times), offset), local_stamp(min(times) - 1, offset)] if times \
                else ["?"]
        if keys:
            out.append({"kind": kind, "keys": keys, "at": e.get("at"), "index": i, "what": e.get("call") or path})
    return out


# The network programs' own drops of queued work, each logged with the file's name: the work or
# outbox folder over its count or size, a mail the server refused for good or that failed its
# tries, a drive batch without its head or an event file without its time (a fault of its card
# left it so: unusable), a mail the fleet asked to delete.
DROPPED = (r"unlink \S*%s by over (?:count|size)", r"\S*%s moved to the trash after \d+ failures",
           r"Must be DRVHEADER: \S*%s skipped", r"\S*%s holds no event time \(\d+ bytes\), dropped",
           r"^unlink \S*/%s$")
def dropped_unsent(log, name):
    """The line of the network program's log that drops NAME unsent, or None. (A mail dropped for
    no recipient or its size is named by the line before, that took it up.)"""
    log = re.sub(r"\x1b\[[0-9;]*m", "", log)
    leaf = re.escape(os.path.basename(name))
    for pattern in DROPPED:
        m = re.search(pattern % leaf, log, re.M)
        if m:
            return m.group(0)
    lines = log.splitlines()
    for i, line in enumerate(lines):
        if re.search(r"transfer email \S*/%s$" % leaf, line):
            for nxt in lines[i + 1:i + 6]:
                if re.search(r"no rcpt|file size is large", nxt):
                    return line + " / " + nxt.strip()
                if "transfer " in nxt:
                    break
    return None


def unnamed(key):
    """An arrival with no time of its own (the epoch's, as a file a fault left empty would give):
    the network programs drop such a file with a line, so one arriving is a fault. Only a time
    read from the file's content can be lost so: a name the file is sent under (the v4 service's
    drive batches, the card's own drive files among them) is never one."""
    return re.fullmatch(r"\d{8}_\d{6}", key) is not None and int(key[:4]) < 2000


ARRIVAL_SLACK = 10  # seconds before the healthy mark an arrival may still be of work listed at it


def check_delivery(ev):
    """What waited on the card when the healthy phase began has reached the test server by its
    end, what was queued in it within DELIVERY_BOUND seconds: each file found at the server by
    what it becomes on the wire (a file gone from the card with no arrival fails, but for a drop
    the network program logged); nothing arrived twice in it."""
    service = ev.plan.service
    if service == "none":
        return []
    out = []
    if not healthy_reached(ev):
        return fail_list("delivery", ["the healthy phase was not played"])
    before, after = set(ev.s.queues["healthy"]), ev.s.queues["end"]
    t0, t_end = ev.s.snapshots["healthy"], ev.s.snapshots["end"]
    for name in after:
        born = ev.s.first_seen.get("queue:" + name, t_end)
        if name in before or t_end - born > DELIVERY_BOUND:
            out.append("%s waited on the card %d s, to the end of the healthy phase%s" % (
                name, t_end - born, " (queued before it)" if name in before else ""))
    # Gone from the card in the healthy phase: each must have arrived there.
    gone = sorted((n for n in set(before) | {k[len("queue:"):] for k, t in ev.s.first_seen.items()
                                             if k.startswith("queue:") and t0 <= t <= t_end} if n not in after),
                  key=lambda n: ev.s.first_seen.get("queue:" + n, t0))
    first_line = ev.s.log_lines.get("healthy", 0)

    def in_phase(a, slack):
        if a["at"] is not None:
            return t0 - slack <= a["at"] <= t_end + slack
        # (A kept run of an older server log: its lines, a few before the mark for the slack.)
        return a["index"] is None or a["index"] >= first_line - (2 if slack else 0)

    came = [a for a in arrivals(ev) if in_phase(a, ARRIVAL_SLACK)]
    taken = set()
    log = ev.outs[-1] if ev.outs else ""
    for name in gone:
        kind, key = queue_key(service, name)
        if kind in ("sms", "other"):
            continue  # an SMS goes to the modem, not to a test server
        match = next((i for i, a in enumerate(came) if i not in taken and a["kind"] == kind and key in a["keys"]),
                     None)
        if match is not None:
            taken.add(match)
            continue
        if dropped_unsent(log, name):
            continue
        seen = ev.s.first_seen.get("queue:" + name)
        out.append("%s (%s %s, on the card from %s%s) left the card and never reached the server" % (
            name, kind, key, time.strftime("%H:%M:%S", time.localtime(seen)) if seen else "?",
            ", before the healthy phase" if name in before else ""))
    # Twice: one identity taken more often in the phase than files of it were queued (a mail by
    # its Message-ID below). The card's own drive files are left out: each start of the service
    # may send them again from the time the server names.
    counts = {}
    for n in {k[len("queue:"):] for k in ev.s.first_seen if k.startswith("queue:")} | set(before) | set(after):
        counts[queue_key(service, n)] = counts.get(queue_key(service, n), 0) + 1
    twice = {}
    for a in arrivals(ev):
        if a["kind"] != "mail" and unnamed(a["keys"][0]):
            out.append("%s %s arrived with no time of its own (the epoch's): a file that holds none is "
                       "dropped, never sent" % (a["kind"], a["what"]))
            continue
        if a["kind"] != "mail" and in_phase(a, 0) and a["keys"][0] != "?":
            twice.setdefault((a["kind"], a["keys"][0]), []).append(str(a["what"]))
    out += ["%s %s arrived %d times in the healthy phase (%s)" % (k[0], k[1], len(v), ", ".join(v))
            for k, v in sorted(twice.items()) if (k[0] == "event" or k in counts) and len(v) > max(1, counts.get(k, 0))]
    if service == "tramo" and ev.smtp_store:
        # Mails stored in the healthy phase (one cut before the server's answer may come again).
        ids = {}
        for name in sorted(os.listdir(ev.smtp_store)) if os.path.isdir(ev.smtp_store) else []:
            path = os.path.join(ev.smtp_store, name)
            if name.endswith(".json") and os.path.getmtime(path) >= ev.s.snapshots["healthy"]:
                data = json.loads(read_text(os.path.join(ev.smtp_store, name))).get("data", "")
                m = re.search(r"^Message-ID:\s*(\S+)", data, re.M | re.I)
                if m:
                    ids.setdefault(m.group(1), []).append(name)
        out += ["mail %s stored twice (%s)" % (k, ", ".join(v)) for k, v in ids.items() if len(v) > 1]
    elif ev.server_log:
        seen = {}
        first = ev.s.log_lines.get("healthy", 0)
        for e in server_entries(ev.server_log)[first:]:
            if e.get("cut") or e.get("status", 200) not in (200, 202):
                continue
            body = e.get("body_hex") or e.get("body") or ""
            if not body or e.get("method") == "GET" or "initialize" in e.get("path", "").lower() or \
                    "livetrack" in e.get("path", "").lower() or "health" in e.get("path", "").lower():
                continue
            seen.setdefault((e.get("path"), body), []).append(e.get("call") or e.get("path"))
        out += ["%s: the same body arrived %d times in the healthy phase (%s)" % (k[0], len(v), ", ".join(map(str, v)))
                for k, v in seen.items() if len(v) > 1]
    return fail_list("delivery", out)


def check_output(ev):
    """Each boot's output is bounded by its length: lines and the most repeated line."""
    sys.path.insert(0, HERE)
    from board_sim import most_repeated, own_lines
    out = []
    for boot, text in enumerate(ev.outs, 1):
        start, end = ev.boot_span(boot)
        secs = max(1.0, end - start)
        lines = own_lines(text)
        if len(lines) > 3000 + OUTPUT_LINES_PER_SECOND * secs:
            out.append("boot %d: %d lines in %d s" % (boot, len(lines), secs))
        worst = most_repeated("\n".join(lines))
        if worst and worst[1] > 300 + OUTPUT_REPEATS_PER_SECOND * secs:
            out.append("boot %d: %r stands %d times in %d s" % (boot, worst[0][:120], worst[1], secs))
    return fail_list("output", out)


# What net_zlx logs as it queues an event notice (the G-sensor's, the panic key's, ...): the
# event's local time and its type; and the refusal rule's drop of one (an e-call's alive, named
# "alive notice", is no queued notice).
NOTICE_QUEUED = re.compile(r"C(?:Pelinor|Velmor)Thread::Event Occus (\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) "
                           r"(?:0x)?([0-9a-fA-F]+),")
NOTICE_DROPPED = re.compile(r"(?<!alive )notice \(type ([0-9a-f]+), time (-?\d+)\) refused \d+ times by the server "
                            r"\(\d+\): dropped")
NOTICE_PATHS = ("/api/notifyEvent", "/api/notifyEvent2")
NOTICE_TAKEN = (200, 202, 406)  # 406: taken, and the device is told to stop its calls
NOTICE_BOUND = 20               # seconds within which a notice of the healthy phase reaches the server
# Seconds before the healthy mark a notice of the phase may be stamped: its time is its event's
# whole second, and the sampler sees the mark up to a look after it was written.
NOTICE_SLACK = 2
VELMOR_NOT_SENT = 0x100 | 0x1000 | 0x2000  # event types the insurer edition does not notify
NOTICE_ECALL = 0x80             # an e-call: its alive notices repeat it


def local_epoch(fields, offset_min):
    """Seconds since the epoch of a local date-time (year, month, day, hour, minute, second)."""
    return calendar.timegm(tuple(fields) + (0, 0, 0)) - offset_min * 60


def check_notices(ev):
    """With the fleet server's notices on: every event notice the network program queued in the
    healthy phase (NOTICE_BOUND seconds before its end at the latest) reaches the server (a notice
    call it took) or is given up by the refusal rule, with its logged drop; none arrives twice."""
    if not ev.plan.notices or not healthy_reached(ev) or not ev.server_log:
        return []
    t0, t1 = ev.s.snapshots["healthy"], ev.s.snapshots["end"]
    entries = [e for e in server_entries(ev.server_log) if not e.get("cut")]
    offset = next((lt["gmt_offset"] for lt in (((e.get("decoded") or {}).get("common") or {}).get("local_time")
                                               for e in entries) if lt and "gmt_offset" in lt), None)
    log = re.sub(r"\x1b\[[0-9;]*m", "", ev.outs[-1] if ev.outs else "")
    raised = {}  # (time, type): how many were queued
    for m in NOTICE_QUEUED.finditer(log):
        kind = int(m.group(7), 16) & (~VELMOR_NOT_SENT if ev.plan.service == "velmor" else ~0)
        if kind:
            t = local_epoch([int(x) for x in m.groups()[:6]], offset) if offset is not None else None
            raised[(t, kind)] = raised.get((t, kind), 0) + 1
    arrived = {}
    for e in entries:
        d = e.get("decoded") or {}
        if e.get("path") in NOTICE_PATHS and int(e.get("status", 200)) in NOTICE_TAKEN and d.get("event_time"):
            et = d["event_time"]
            key = (local_epoch([et[k] for k in ("year", "month", "day", "hour", "minute", "second")],
                               et.get("gmt_offset", 0)), d.get("event_type"))
            arrived.setdefault(key, []).append(e.get("call") or e["path"])
    dropped = {}
    for m in NOTICE_DROPPED.finditer(log):
        key = (int(m.group(2)), int(m.group(1), 16))
        dropped[key] = dropped.get(key, 0) + 1

    def what(t, kind):
        # The board's local time, as net_zlx logs the notice.
        return "notice (type %x) of %s" % (kind, time.strftime("%H:%M:%S", time.gmtime(t + offset * 60))
                                           if t is not None else "an unknown time (the server got no call)")

    out = []
    if not NOTICE_QUEUED.search(log):
        # The healthy boot has its panic key and its shock: a notice the network program never
        # logged leaves this check nothing to follow, and must not pass for one that held.
        out.append("no event notice queued in the healthy boot (its panic key's, its shock's)")
    for (t, kind), n in sorted(raised.items(), key=lambda kv: (kv[0][0] or 0, kv[0][1])):
        came, gone = len(arrived.get((t, kind), [])), dropped.get((t, kind), 0)
        if (t is None or t0 - NOTICE_SLACK <= t <= t1 - NOTICE_BOUND) and came + gone < n:
            out.append("%s, queued in the healthy phase: %s" % (
                what(t, kind), "never reached the server and no drop of it logged" if n == 1 else
                "queued %d times, %d reached the server, %d dropped" % (n, came, gone)))
    # Twice: of the phase only. In the boots before it a call the server answered after the
    # device's timeout (a slow answer) was taken and is sent again, as it must be.
    for (t, kind), calls in sorted(arrived.items(), key=lambda kv: (kv[0][0], kv[0][1] or 0)):
        if t0 - NOTICE_SLACK <= t <= t1 and len(calls) > max(1, raised.get((t, kind), 0)) and \
                not (kind or 0) & NOTICE_ECALL:
            out.append("%s arrived %d times (%s)" % (what(t, kind or 0), len(calls), ", ".join(calls)))
    return fail_list("notices", out)


CHECKS = [check_ends, check_files, check_removals, check_clean, check_recording, check_delivery, check_notices,
          check_output]


# ---- a run ------------------------------------------------------------------------------------
def start_server(service, top, notices=None):
    """The service's test server: (process, relay name, its port, board-sim's --server-log)."""
    if service in ("vosk", "velmor"):
        log, scn = os.path.join(top, "fleet.log"), os.path.join(top, "fleet.json")
        with open(scn, "w") as f:
            json.dump({"phase": "normal", "/api/initialize": [{"initialize": FLEET_INIT}]}, f)
        proc, port = start_ready([sys.executable, os.path.join(HERE, "fleet_server.py"), "--log", log, "--scenario",
                                  scn] + (["--notices"] if notices else []), "the fleet test server")
        return proc, "fleet", port, "fleet=" + log, log
    if service == "zlx4":
        log, scn = os.path.join(top, "zlx4.log"), os.path.join(top, "zlx4.json")
        with open(scn, "w") as f:
            json.dump({"netconfig": ZLX4_NETCONFIG}, f)
        proc, port = start_ready([sys.executable, os.path.join(HERE, "zlx4_server.py"), "--log", log, "--scenario",
                                  scn], "the v4 fleet test server")
        return proc, "zlx4", port, "zlx4=" + log, log
    store = os.path.join(top, "smtp")
    os.makedirs(store)
    proc, port = start_ready(["/usr/bin/python3", os.path.join(TRAMO_TESTS, "smtp_server.py"), "--store", store,
                              "--mode", "plain"], "the SMTP server")
    return proc, "smtp", port, "smtp=" + store, None


NET_OPTION = {"vosk": ("--net-zlx", "net_zlx"), "velmor": ("--net-zlx", "net_zlx"),
              "zlx4": ("--net-zlx4", "net_zlx4"), "tramo": ("--net-tramo", "net_tramo")}


def plant_evidence(name, ev):
    """Plants a fault of the kind a check exists for into what a run left."""
    if name == "ends":
        with open(ev.log_path(1), "a") as f:
            f.write("==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010 (planted)\n")
    elif name == "output":
        with open(ev.log_path(1), "a") as f:
            f.write("card check: retry (planted)\n" * 20000)
    elif name == "files":
        newest = None
        for top, _, files in os.walk(os.path.join(ev.root, "mnt/mmc0/media")):
            for n in files:
                p = os.path.join(top, n)
                if n.endswith(".mdt") and os.path.getsize(p) > 4096 and \
                        (newest is None or os.path.getmtime(p) > os.path.getmtime(newest)):
                    newest = p
        if newest:
            st = os.stat(newest)
            with open(newest, "r+b") as f:
                f.seek(36 + 234 + 4)
                f.write(b"\x07")  # the first frame record's version
            os.utime(newest, (st.st_atime, st.st_mtime))
    elif name == "clean":
        for slot in range(ev.plan.cards):
            if slot not in faulted_slots(ev.plan):
                with open(os.path.join(ev.root, "mnt/user0/corrupted_sd%d" % slot), "w") as f:
                    f.write("E\n")
                break
    elif name == "format":
        # Card 0 formatted in the healthy phase, by nothing the rules have.
        ev.s.formats.append((ev.s.snapshots.get("healthy", time.time()), "mkdosfs -F 32 /dev/mmcblk0p1 (planted)"))
    elif name == "recording":
        t0 = ev.s.snapshots.get("healthy", 0)
        ev.s.growth = [(t, b) for t, b in ev.s.growth if t < t0 + 5] + [
            (t, ev.s.growth[0][1]) for t, _ in ev.s.growth if t >= t0 + 5]


def play(args, seed):
    plan = generate(seed, args.plant)
    if args.plant == "delivery" and plan.service != "none":
        # The server out of reach for the whole healthy phase: what waits stays on the card.
        i = next(i for i, (text, _, _) in enumerate(plan.lines) if text.endswith("healthy.mark healthy"))
        plan.lines.insert(i - 1, ("link down", plan.boot, None))
    if args.plant == "lost" and plan.service != "none":
        # The work dropped unsent (the sampler removes each queued file it sees in the healthy
        # phase): the link down for its first half minute, with a panic key's event, so that
        # work waits to be dropped before it could go up.
        i = next(i for i, (text, _, _) in enumerate(plan.lines) if text.endswith("healthy.mark healthy"))
        plan.lines[i:i + 1] = [("link down", plan.boot, None), plan.lines[i], ("key record", plan.boot, None),
                               ("run 30", plan.boot, None), ("link up", plan.boot, None)]
    if args.print:
        print(plan.text())
        return True
    if args.keep:
        top = os.path.join(os.path.abspath(args.keep), "seed-%d" % seed)
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(top)
    else:
        top = tempfile.mkdtemp(prefix="dr-chaos-")
    root = os.path.join(top, "root")
    print("seed %d: %s, %d card(s), record mode %d, service %s (replay: --seed %d)" % (
        seed, plan.model, plan.cards, plan.mode, plan.service, seed))
    sys.stdout.flush()
    server, extra, server_log, smtp_store = None, [], None, None
    no_mailbox = RefusingPort()  # the mail service's inbox: no mailbox to fetch, every check refused
    try:
        text = plan.text()
        if plan.service != "none":
            server, relay, port, log_arg, server_log = start_server(plan.service, top, plan.notices)
            if plan.service == "tramo":
                smtp_store = log_arg.split("=", 1)[1]
            option, prog = NET_OPTION[plan.service]
            extra += ["--relay", "%s=%d" % (relay, port), "--server-log", log_arg,
                      option, os.path.join(args.build, prog, prog)]
            firmware = os.path.join(top, "9.9.9-chaos.img")
            with open(firmware, "wb") as f:
                f.write(random.Random(seed).randbytes(64 * 1024))
            for k, v in (("@FLEET_SCENARIO@", os.path.join(top, "fleet.json")),
                         ("@ZLX4_SCENARIO@", os.path.join(top, "zlx4.json")),
                         ("@FIRMWARE@", firmware), ("@POP3_PORT@", str(no_mailbox.port))):
                text = text.replace(k, v)
        text = text.replace("@TOP@", top)
        with open(os.path.join(top, "plan.json"), "w") as f:
            json.dump({"model": plan.model, "service": plan.service, "cards": plan.cards, "mode": plan.mode,
                       "notices": plan.notices, "lines": plan.lines}, f)
        scn = os.path.join(top, "chaos.scn")
        with open(scn, "w") as f:
            f.write(text)
        sampler = Sampler(root, args.plant, top, plan.service, server_log)
        cmd = [sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", args.recorder, "--peer",
               args.peer, "--scenario", scn, "--root", root, "--keep", "--quiet"] + extra
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # The root is board-sim's to make: the sampler starts once it is there.
        while proc.poll() is None and not os.path.isdir(os.path.join(root, "sim")):
            time.sleep(0.05)
        sampler.start()
        summary = proc.communicate()[0]
        sampler.stop_flag.set()
        sampler.join()
        sampler.save(os.path.join(top, "looks.json"))
        with open(os.path.join(top, "board-sim.out"), "w") as f:
            f.write(summary)
    finally:
        if server:
            stop(server)
        no_mailbox.close()
    return judge(args, seed, plan, top, summary, sampler, server_log, smtp_store)


def recheck(args, top):
    """The checks again on a kept seed's folder (after a change of the checks)."""
    seed = int(re.search(r"seed-(\d+)", top).group(1))
    plan = Plan(seed)
    with open(os.path.join(top, "plan.json")) as f:
        data = json.load(f)
    plan.model, plan.service, plan.cards, plan.mode = data["model"], data["service"], data["cards"], data["mode"]
    plan.notices = data.get("notices")
    plan.m = MODELS[plan.model]
    plan.lines = [(t, b, tuple(tag) if tag else None) for t, b, tag in data["lines"]]
    sampler = Sampler(os.path.join(top, "root"))
    sampler.load(os.path.join(top, "looks.json"))
    summary = read_text(os.path.join(top, "board-sim.out"))
    server_log = next((os.path.join(top, n) for n in ("fleet.log", "zlx4.log") if os.path.exists(os.path.join(top, n))),
                      None)
    store = os.path.join(top, "smtp") if os.path.isdir(os.path.join(top, "smtp")) else None
    args.keep = top
    # The plants made during a run (removals, delivery) cannot be made afterwards.
    return judge(args, seed, plan, top, summary, sampler, server_log, store,
                 replant=args.plant not in ("removals", "delivery", "lost"))


def judge(args, seed, plan, top, summary, sampler, server_log, smtp_store, replant=True):
    root = os.path.join(top, "root")
    text = read_text(os.path.join(top, "chaos.scn"))
    ev = Evidence(plan, root, summary, sampler, server_log, smtp_store)
    if args.plant and replant:
        plant_evidence(args.plant, ev)
        ev = Evidence(plan, root, summary, sampler, server_log, smtp_store)
    failures = []
    for c in CHECKS:
        failures += c(ev)
    if failures:
        print("---- seed %d: scenario ----" % seed)
        print(text, end="")
        print("---- seed %d: board-sim ----" % seed)
        print("\n".join(l for l in summary.splitlines() if not l.startswith("board-sim: boot")))
        print("---- seed %d: FAILED ----" % seed)
        for check, what in failures:
            print("FAILED %s: %s" % (check, what))
        print("kept: %s" % top)
        return False
    print("seed %d: every check held (boots: %s)" % (
        seed, "; ".join("%d: %s" % (i + 1, e) for i, (e, _) in enumerate(ev.ends))))
    if not args.keep:
        shutil.rmtree(top, ignore_errors=True)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--build", help="the build folder of the network programs (default: the recorder's)")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--seed", type=int, help="play this seed")
    g.add_argument("--seeds", type=int, help="play this many seeds from a random start")
    g.add_argument("--seed-list", help="play these seeds (A,B,...)")
    ap.add_argument("--keep", metavar="DIR", help="keep each seed's folder (DIR/seed-N), passed or failed")
    ap.add_argument("--plant", choices=["ends", "files", "removals", "format", "clean", "recording", "delivery",
                                        "lost", "notice", "output"],
                    help="plant a fault that the check of that name must find")
    ap.add_argument("--print", action="store_true", help="print the scenarios, play nothing")
    ap.add_argument("--recheck", metavar="DIR", help="the checks again on a kept seed's folder (DIR/seed-N)")
    args = ap.parse_args()
    args.recorder, args.peer = os.path.abspath(args.recorder), os.path.abspath(args.peer)
    args.build = os.path.abspath(args.build or os.path.dirname(os.path.dirname(args.recorder)))
    if args.seed is not None:
        seeds = [args.seed]
    elif args.seed_list:
        seeds = [int(x) for x in args.seed_list.split(",")]
    else:
        start = int(time.time()) % 100000
        seeds = list(range(start, start + (args.seeds or 1)))
    if args.recheck:
        return 0 if recheck(args, os.path.abspath(args.recheck)) else 1
    held = [s for s in seeds if play(args, s)]
    if len(seeds) > 1:
        print("seeds played %d, held %d%s" % (len(seeds), len(held), (", failed: %s" % ", ".join(
            str(s) for s in seeds if s not in held)) if len(held) < len(seeds) else ""))
    # A planted fault must be found: the run then passes when a check failed.
    if args.plant:
        return 0 if not held else 1
    return 0 if len(held) == len(seeds) else 1


if __name__ == "__main__":
    sys.exit(main())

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
long enough to settle (in the events-only mode with a panic event in it). In half the seeds the
last chaos boot first clears its faults in place (on the Wi-Fi SD card's model the phone may
take the card and give it back then) and plays a recovery phase of its own, with a panic key. A fleet server may turn
the device's event notices on; it then answers those of the healthy phase normally, refusing
(4xx) or in trouble (5xx) for a few calls, and the phase has a panic key's notice in it.

The checks (each failing one names the check, the boot and the file or line):
  ends       no sanitizer report, no unplanned end in any boot, no boot ended early that no step
             of it explains, no TERM answered by a restart, the healthy boot ended by its TERM; no
             network program ended by a signal or an exit status of 128 or more that no step
             caused (the recorder's own KILL or TERM, logged before it)
  board      board-sim's own verdict: each FAILED line of it (a wait that failed outside a boot
             a cut ended, or one the recorder did not leave by ending), its return code
  files      recordings (e-call ones too), driving files and card logs read to their end with
             the tests' readers (a file written through a fault, a cut or a kill: to its last
             whole record)
  removals   every recording removed by the overwrite went while a limit was exceeded by the
             files on that card then (several gone between two looks: in the overwrite's order
             for the record mode, each with the room the earlier ones freed); nothing else
             removes a recording but a format the rules asked for (a remote format command, the
             automatic format of a card the fault layer refused calls on), or, for one under
             1 MiB, the fault layer's refusal of its own calls in its boot; no e-call recording
             goes but by such a format
  clean      a card gets a corrupted flag, a write-failure count or a format (but a remote one)
             only after the fault layer refused a call on it (sim/card/mmcN.refused)
  recording  in the healthy phase recording runs as the record mode makes it: frames of every
             enabled channel reach a usable card within a bound all along (continuous modes), or
             the phase's panic event reaches one (the events-only mode)
  recovery   in a last chaos boot's recovery phase (played whole): recording runs again within
             the bound from its start, as in the healthy phase, its panic key is taken as an
             event, and what waited for the server at its start has left the card by its end;
             but what a rule keeps off until the next start (RECOVERY_RULES: a card in use that
             left its slot, a card whose writes failed, no usable card left, a forced unmount),
             by the recorder's own line before the phase's end
  delivery   every file the looks saw queued on a card, in any boot, reaches the test server after
             it was first seen (found there by what it becomes on the wire), or went by what the
             run recorded: a drop the network program logged under its conditions (a bound's only
             with its card's folder seen over it in what the bound counts, one after N failures
             only with N failed tries of the file logged and N failed calls the relay logged while
             it waited), a format asked for its card, a power cut that ended its boot near its
             last sighting, its move to a new primary card (the move logged, the copy seen as it
             went); what waited when the healthy phase began has gone by its end (but a file
             the work move could not read, or copied while the old card refused its removal,
             left on the old card with its line), and nothing arrives twice in it. (The insurer
             edition queues nothing on the card: it sends notifications only, from memory.)
  notices    with the fleet server's event notices on: each notice queued in the healthy phase
             reaches the server, or is dropped by the refusal rule with its logged line; none
             arrives twice
  commands   the mail service's command mail, waiting in the POP3 mailbox from the start: once
             fetched it is answered (a reply to the user in the SMTP server's store) or the run
             says why not yet (the reply still queued or in the trash, or seen queued: the
             delivery check's then; the mail in the inbox of a boot that ended right after the
             fetch, with no mailbox check after it; a card's refusals, a cut or a kill within
             seconds of the fetch, or its own program's failure to queue the reply); never
             fetched only while no mailbox check could reach the server (sim/chaos_mail.py)
  firmware   a firmware image served whole without a length (the host streaming it) is kept by
             the network program, unless a planned end came within seconds of it, or within as
             long after it the relay broke a call off, a card refused calls, or the program was
             killed
  output     the recorder's output stays bounded
  giveup     in a seed of the give-up family (sim/chaos_giveup.py): recording goes on on the card
             left after the give-up, and the boot ends within a bound of its end step
  unused, foreign, cards
             the card states of sim/chaos_cards.py: the pull of slot 0's card it does not use
             leaves recording on slot 1 (its panic event recorded there); another device's
             identity never taken for this one's, its driver files kept; a card put into slot 1
             to stay is used from the next start

--plant NAME plants a fault of the kind a check exists for (into the run or its evidence) to show
that check failing: ends, crash (the network program gets a SIGSEGV at a time no step names: a
seed with a service), board (a wait that fails in the first boot), files, removals (a recording
removed unlogged), roomy (one removed and logged as the overwrite's, on a card with room), small
(one under 1 MiB removed so while its card has a fault that refused none of its calls), ecall
(an e-call recording removed: a seed of record mode 4), format
(a format nothing asked for: removals fails), clean, recording, delivery (work left late), lost
(work dropped unsent: a delivery failure), early (work dropped unsent in the first boot), notice
(the fleet server takes a notice and loses it: a fleet seed), inboot (in a recovery phase the
cards keep nothing written from 8 s after the card is back, as from a recorder that keeps
recording off: recovery fails), command (the mail service's reply to its command mail taken from
what the run left: commands fails; a tramo seed), firmware (the network program's "new firmware"
lines taken from its logs: firmware fails; a seed whose host streams the image), output.
"""

import argparse
import calendar
import fnmatch
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from board_sim import term_answered_otherwise  # noqa: E402
import chaos_mail  # noqa: E402
import chaos_giveup  # noqa: E402
import chaos_cards  # noqa: E402
from e2e_common import make_test_ca, read_bytes, read_text, start_ready, stop  # noqa: E402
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

# Models drawn from a stream of their own (the seeds' scenarios stay as they were otherwise): the
# automatic-format models of the KL6100's board (vendors 41 and 42).
EXTRA_MODELS = {
    "RZ5": dict(board="PAVON", vendor="4100", slots=1, autoformat=True, pull_reboot=False, junction=True,
                wifi_sd=False, services=["none", "zlx4"], channels=1, modes=[1, 2, 3, 3]),
    "MW4200D": dict(board="PAVON", vendor="4200", slots=1, autoformat=True, pull_reboot=False, junction=True,
                    wifi_sd=False, services=["none", "zlx4"], channels=1, modes=[1, 2, 3, 3]),
}
ALL_MODELS = dict(MODELS, **EXTRA_MODELS)
EXTRA_MODEL_SHARE = 0.2
SECOND_SLOT = {"KL6100": 0.4}  # models whose second slot the first draws leave unused: the share that use it
EXTRA_STEP_SHARE = 0.35  # after each step, the chance of a step of the later kinds (extra_step)
ODD_CARD_SHARE = 0.35   # a later boot of a one-card plan with a card it must not use in the other slot
# Too small (under the 3 GB a card needs). (Not a locked one: the recorder reads the lock switch
# of slot 0 only, so a locked card in slot 1 is a card like any other, and it records on it.)
ODD_CARDS = ["capacity_kb=1000000"]
NET_CUT_SHARE = 0.3     # a planned cut that falls on the network program's write
KILL_SHARE = 0.08       # a chaos boot ended by SIGKILL
TLS_SHARE = 0.5         # the fleet seeds whose server speaks HTTPS (the others: plain HTTP)
CA_BUNDLE = "etc/pki/tls/certs/ca-bundle.crt"  # the board's, under the root
RENAME_CUT_SHARE = 0.5  # of those cuts: right after the network program names a finished work file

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
RECOVERY_SECONDS = 45   # the recovery phase of a last chaos boot that clears its faults in place
RECOVERY_SHARE = 0.5    # the seeds whose last chaos boot does (half)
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
        self.tls = False     # the fleet server spoken to over HTTPS (a test CA in the board's bundle)
        self.image_host = None  # the firmware host's answers once an image was offered (kept by each rewrite)

    def add(self, text, tag=None):
        self.lines.append((text, self.boot, tag))

    def text(self):
        return "".join(line + "\n" for line, _, _ in self.lines)

    def line_info(self):
        """Scenario line number -> (boot, tag)."""
        return {i + 1: (boot, tag) for i, (_, boot, tag) in enumerate(self.lines)}


def generate(seed, plant=None):
    rnd = random.Random(seed)
    # The states added later are drawn from a stream of their own, so that a seed's scenario stays
    # as it was but for them.
    later = random.Random("states %d" % seed)
    p = Plan(seed)
    name = rnd.choice(sorted(MODELS))
    if later.random() < EXTRA_MODEL_SHARE:
        name = later.choice(sorted(EXTRA_MODELS))
    m = ALL_MODELS[name]
    service = rnd.choice(m["services"])
    cards = 2 if m["slots"] == 2 and rnd.random() < 0.5 else 1
    if later.random() < SECOND_SLOT.get(name, 0):
        cards = 2
    # The mail service mails event clips: a mode that records events.
    mode = rnd.choice(m["modes"] if service != "tramo" else [2, 3, 3])
    # A card given up at run time and the work moving off it (sim/chaos_giveup.py): its own stream.
    giveup = chaos_giveup.draw(seed, name, cards, service)
    if giveup:
        service, mode = giveup.service, giveup.mode
    rear = m["channels"] == 2 and rnd.random() < 0.5
    p.model, p.m, p.service, p.cards, p.mode = name, m, service, cards, mode
    # The fleet clients carry out the server's commands that change the device only over HTTPS.
    p.tls = service in ("vosk", "velmor", "zlx4") and random.Random("tls %d" % seed).random() < TLS_SHARE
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
    # Drawn from a stream of its own, so that a seed's scenario stays as it was but for the lines
    # its recovery phase adds.
    own = random.Random("recovery %d" % seed)
    in_place = own.random() < RECOVERY_SHARE or plant == "inboot"
    # States of the card slots (sim/chaos_cards.py), each from a stream of its own.
    cards_plan = chaos_cards.draw(p, boots) if not giveup else chaos_cards.CardsPlan()
    if giveup:
        boots = giveup.add_boots(p, state)  # its boots in place of the chaos ones
    for boot in range(1, 0 if giveup else boots + 1):
        odd = None
        if boot > 1:
            p.boot = boot
            remount_handed_over(p, state)
            if cards == 1 and (m["slots"] == 2 or name in SECOND_SLOT) and later.random() < ODD_CARD_SHARE and \
                    not cards_plan.slot_taken(1, boot):
                # A card the recorder must not use put into the empty slot for this boot only:
                # too small, or (where no automatic format would take it) blank.
                # (Drawn from the list as it was, the locked card among them, so that the draws
                # after it stay as they were; a locked card draws the too small one.)
                odd = later.choice(["wp"] + ODD_CARDS + ([] if m["autoformat"] else ["blank"]))
                odd = ODD_CARDS[0] if odd == "wp" else odd
                p.add("card_switch 1 insert %s" % odd, ("odd", 1))
            chaos_cards.before_boot(cards_plan, p, state, boot)
            p.add("boot")
        state["phone"] = False  # the Wi-Fi SD card's state is the boot's own
        # A boot ends by a power cut at a random write, or at its end by a step below. Counted in
        # bytes: a boot of half a minute writes some 1-2 MB (tens of KB a second), and far fewer
        # calls than a count of writes would need to come within it; a cut past what it writes
        # leaves the boot to end as planned.
        cut = rnd.random() < 0.2
        if cut:
            point = "bytes=%d:%d" % (rnd.randint(50000, 1500000), rnd.randint(1, 1000))
            if service != "none" and later.random() < NET_CUT_SHARE:
                point += "@net_"  # the cut falls on a write of the network program
                if service in ("vosk", "zlx4") and random.Random("rename cut %d %d" % (seed, boot)).random() < \
                        RENAME_CUT_SHARE:
                    # Right after the network program names a finished event clip, which must be
                    # whole on the card.
                    point = "rename=.event:%s@net_" % point.split(":")[1].split("@")[0]
            p.add("cut " + point, ("cut", None))
        elif boot > 1 and any(b == boot - 1 and tag and tag[0] == "cut" for _, b, tag in p.lines) and \
                later.random() < 0.5:
            # A cut boot after a cut boot: what the first left is met by a start that is cut too.
            p.add("cut bytes=%d:%d" % (later.randint(50000, 1500000), later.randint(1, 1000)), ("cut", None))
        offer = boot == 1 and p.tls and not cut and \
            random.Random("firmware at start %d" % seed).random() < FIRMWARE_AT_START_SHARE
        if offer:
            firmware_at_start(p)
        if any(state["pulled"].values()) or any(state["fault"].values()):
            # A card that is out or failing may keep recording off: the start is enough.
            p.add("wait_log 90 [APPLICATION START]")
            p.add("run 5")
        else:
            p.add("wait_log 90 Record Status Change : [ON]")
        if offer:
            # The image fetched before the boot's steps change the server (the link up meanwhile).
            p.add("wait_host 120 @SERVER_LOG@ /fw/" + FIRMWARE_NAME)
        chaos_cards.after_start(cards_plan, p, state, boot)
        for _ in range(rnd.randint(3, 6)):
            random_step(rnd, p, state, slots)
            if later.random() < EXTRA_STEP_SHARE:
                extra_step(later, p, state, slots)
        if in_place and boot == boots:
            recovery_lines(own, p, state, slots, plant)
        # A cut that did not come by now (its write was not reached): the boot ends as planned.
        end = "signal TERM" if rnd.random() < 0.7 else "power_fail"
        if later.random() < KILL_SHARE:
            end = "signal KILL"  # a watchdog's or the kernel's kill: nothing of the recorder's own end runs
        p.add(end, ("end", None))
        p.add("wait_exit 120")
        chaos_cards.after_boot(cards_plan, p, state, boot)
        if odd:
            p.add("card_switch 1 pull", ("odd", 1))
    # Healthy: every fault cleared, cards in, link up, ignition on, the server answering.
    p.boot = boots + 1
    card_trouble = any(tag and tag[0] in ("fault", "pull") for _, _, tag in p.lines)
    remote = any(tag and tag[0] == "remote" and tag[1] in ("MEDIAFORMAT", "firmware", "DOWNLOADFW")
                 for _, _, tag in p.lines)
    if (card_trouble and (m["autoformat"] or m["pull_reboot"])) or remote:
        # A boot to settle first: a card counted as failing, or one a remote command asked to
        # format, is formatted at the next start, which then boots again (and so does a firmware
        # offer taken).
        clear_all(p, state, slots, service)
        remount_handed_over(p, state)
        p.add("boot")
        chaos_cards.settle_start(cards_plan, p)  # in some seeds a power cut in its format
        p.add("wait_log 90 [APPLICATION START]")
        p.add("run 20")
        p.add("signal TERM", ("end", None))
        p.add("wait_exit 120")
        p.boot += 1
        chaos_cards.settle_again(cards_plan, p, state)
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
        new.append(fleet_scenario_line(p, {
            "phase": "notices", "/api/initialize": [{"initialize": FLEET_INIT}],
            "/api/notifyEvent": NOTICE_ANSWERS[answers], "/api/notifyEvent2": NOTICE_ANSWERS[answers]}))
    if p.mode != 2:
        new.append("key record hold %d" % PANIC_HOLD_MS)
    p.lines[at + 1:at + 1] = [(text, p.boot, None) for text in new]
    p.lines.insert(1, ("# the fleet server turns event notices on; in the healthy phase it answers them: %s" % answers,
                       1, None))
    p.notices = answers


def recovery_lines(rnd, p, state, slots, plant=None):
    """The last chaos boot clears its faults in place (cards back in, room again, the link up and
    the server answering, the ignition on, the Wi-Fi SD card given back) and its own recovery
    phase follows, judged by check_recovery: recording runs again within the bound unless a rule
    keeps it off for the boot (RECOVERY_RULES), the phase's panic event is recorded, what waited
    for the server goes. On the Wi-Fi SD card's model the phone may take the card and give it
    back first, the card coming back in the slot within the boot. --plant inboot: the cards keep
    nothing written from 8 s after the card is back, as from a recorder that keeps recording off."""
    clear_all(p, state, slots, p.service)
    if p.m["wifi_sd"]:
        if not state["phone"] and (rnd.random() < 0.5 or plant == "inboot"):
            p.add("isdio phone take", ("phone", None))
            p.add("run 4")
            state["phone"] = True
        if state["phone"]:
            p.add("isdio phone give", ("phone", None))
            state["phone"] = False
    if p.m["junction"]:
        p.add("micom_do acc 1")
    p.add("host_file @TOP@/recover.mark recover")
    p.add("run 8")
    if plant == "inboot":
        # Nothing the recorder writes reaches the cards from here on, as from a recorder that
        # keeps recording off once the card is back.
        for slot in slots:
            p.add("card_fault %d lose" % slot, ("fault", slot))
    p.add("host_file @TOP@/revent.mark revent")
    p.add("key record hold %d" % PANIC_HOLD_MS)
    p.add("run %d" % (RECOVERY_SECONDS - 8))
    p.add("host_file @TOP@/recovered.mark recovered")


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


def scheme(p):
    return "https" if p.tls else "http"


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
        p.add("setting PELINOR NET_VOSK_URL %s://127.0.0.1:$RELAY_FLEET" % scheme(p))
    elif service == "velmor":
        p.add("setting ZLX NET_ENABLE 1")
        p.add("setting ZLX NET_URL %s://127.0.0.1:$RELAY_FLEET" % scheme(p))
    elif service == "zlx4":
        for line in ("NET_ENABLE 1", "NET_URL %s://127.0.0.1:$RELAY_ZLX4" % scheme(p), "NET_UPLOAD_DRV 1",
                     "NET_UPLOAD_EVENT 1",
                     "NET_EVENT_GSENSOR 1", "NET_EVENT_PRE 3", "NET_EVENT_POST 3"):
            p.add("setting ZLX4 " + line)
    elif service == "tramo":
        for line in ("3G/LTE NET_3G_APN internet.test", "TRAMO NET_TRAMO_ENABLE 1",
                     "TRAMO NET_TRAMO_EMAIL rz6@device.test", "TRAMO NET_TRAMO_ID tramo",
                     "TRAMO NET_TRAMO_PASS ZG92ZXB3", "TRAMO NET_TRAMO_ADMIN_PASSWORD MTIzNA==",
                     "TRAMO NET_TRAMO_USE_SSL 0", "TRAMO NET_TRAMO_SMTP_SERVER 127.0.0.1:$RELAY_SMTP",
                     "TRAMO NET_TRAMO_SMTP_USE_AUTH 0", "TRAMO NET_TRAMO_POP3_SERVER 127.0.0.1:@POP3_PORT@",
                     "TRAMO NET_TRAMO_POP3_CHECK_INTERVAL 1", "TRAMO NET_TRAMO_USER0_EMAIL ann@fleet.test",
                     "TRAMO NET_TRAMO_USER0_PASSWORD NDMyMQ==", "TRAMO NET_TRAMO_USER0_EMAIL_NOTIFY_GSENSOR 1",
                     "TRAMO NET_TRAMO_USER0_EMAIL_ALERT_GSENSOR 1", "TRAMO NET_TRAMO_USER0_EMAIL_ALLOW_CONFIG 1"):
            p.add("setting " + line)
        p.add("usb 1bc7:0021")
        p.add("modem /dev/ttyACM0 family he910")
        p.add("modem /dev/ttyACM3 family he910")


def server_normal(p, service):
    if service in ("vosk", "velmor"):
        fleet_scenario(p, {"phase": "normal", "/api/initialize": [{"initialize": FLEET_INIT}]})
    elif service == "zlx4":
        zlx4_scenario(p, {"netconfig": ZLX4_NETCONFIG})
    elif service == "tramo":
        p.add("host_file @SMTP_CONTROL@ " + chaos_mail.SMTP_NORMAL)


def zlx4_scenario(p, scenario, tag=None):
    """A rewrite of the v4 server's scenario: a phase of its own (the line's number), so that its
    answer lists and commands play from their first (the server keeps its turns within a phase).
    The image host of an offer made before keeps serving the image (a real host does not change
    with the API's answers)."""
    if p.image_host and "files" not in scenario:
        scenario = dict(scenario, **p.image_host)
    p.add("host_file @ZLX4_SCENARIO@ " + json.dumps(dict(scenario, phase="line%d" % (len(p.lines) + 1))), tag)


def fleet_scenario_line(p, scenario):
    """The line that rewrites the fleet server's scenario; the image host of an offer made before
    keeps serving the image."""
    path = "/fw/" + FIRMWARE_NAME
    if p.image_host and path not in scenario:
        scenario = dict(scenario, **{path: p.image_host})
    return "host_file @FLEET_SCENARIO@ " + json.dumps(scenario)


def fleet_scenario(p, scenario, tag=None):
    p.add(fleet_scenario_line(p, scenario), tag)


def firmware_image(seed):
    """The firmware image a seed's servers offer (written to the seed's folder as @FIRMWARE@)."""
    return random.Random(seed).randbytes(64 * 1024)


FIRMWARE_NAME = "9.9.9-chaos.img"


def fleet_firmware_answer(seed, line):
    """The fleet server's answer to the image's fetch: in half the offers (by the seed and the
    line) the host streams it without a length, the body ending with the connection."""
    answer = {"image_file": "@FIRMWARE@"}
    if random.Random("firmware %d %d" % (seed, line)).random() < 0.5:
        answer["no_length"] = True
    return answer


def fleet_remote(rnd, p):
    """A fleet server's remote command in its set-up answer: a settings file or a firmware offer."""
    init = json.loads(json.dumps(FLEET_INIT))
    if rnd.random() < 0.5:
        init["commands"] = [{"code": 9, "setting_ini_text": "[RECORD]\r\nEVTREC_PRE=4\r\n"}]
        what = "setting"
    else:
        init["commands"] = [{"code": 1, "firmware": {"name": FIRMWARE_NAME}, "image_file": "@FIRMWARE@",
                             "image_path": "/fw/" + FIRMWARE_NAME}]
        what = "firmware"
    # Offered once: a server asks again only when the program does not answer the offer.
    scenario = {"phase": "remote%d" % rnd.randint(0, 999),
                "/api/initialize": [{"initialize": init}, {"initialize": FLEET_INIT}]}
    if what == "firmware":
        p.image_host = [fleet_firmware_answer(p.seed, len(p.lines) + 1)]
    fleet_scenario(p, scenario, ("remote", what))


FIRMWARE_AT_START_SHARE = 0.15  # the fleet seeds whose server offers firmware at the first set-up


def firmware_at_start(p):
    """The server offers a firmware image in its answer to the network program's first set-up
    call, from a host that streams it without a length: fetched at once, with the link up."""
    own = random.Random("firmware offer %d" % p.seed)
    if p.service == "zlx4":
        zlx4_remote(own, p, "DOWNLOADFW")
        p.lines[-1] = (p.lines[-1][0].replace('"files_no_length": false', '"files_no_length": true'),) + \
            p.lines[-1][1:]
        p.image_host["files_no_length"] = True
        return
    init = json.loads(json.dumps(FLEET_INIT))
    init["commands"] = [{"code": 1, "firmware": {"name": FIRMWARE_NAME}, "image_file": "@FIRMWARE@",
                         "image_path": "/fw/" + FIRMWARE_NAME}]
    p.image_host = [{"image_file": "@FIRMWARE@", "no_length": True}]
    fleet_scenario(p, {"phase": "firmware at start", "/api/initialize": [{"initialize": init},
                                                                           {"initialize": FLEET_INIT}]},
                   ("remote", "firmware"))


# The v4 server's commands the runs send (UPDATENETCONFIG and MEDIAFORMAT come in the first draws).
ZLX4_MORE_COMMANDS = ["DOWNLOADFW", "MAKEEVENT", "UPLOADSNAPSHOT", "UPLOADSYSTEMLOG", "UPLOADSETTING",
                      "SERVERNOTITXT", "ALARMOUTCTRL", "DEVICEREBOOT"]


def zlx4_remote(rnd, p, name, seq=None):
    """A v4 server command NAME, handed out at the next call that carries one."""
    cmd = {"cmd": name, "seq": seq if seq is not None else rnd.randint(1, 999), "data": 0}
    scenario = {"netconfig": ZLX4_NETCONFIG, "commands": [cmd]}
    if name == "UPDATENETCONFIG":
        cmd["arg"] = dict(ZLX4_NETCONFIG, reserved=0)
    elif name == "DOWNLOADFW":
        image = firmware_image(p.seed)
        cmd["arg"] = {"url": "%s://127.0.0.1:$RELAY_ZLX4/fw/%s" % (scheme(p), FIRMWARE_NAME), "name": FIRMWARE_NAME,
                      "size": len(image), "md5": hashlib.md5(image).hexdigest().upper()}
        # Half the hosts stream the image without a length, the body ending with the connection.
        p.image_host = {"files": {"/fw/" + FIRMWARE_NAME: "@FIRMWARE@"}, "files_no_length": rnd.random() < 0.5}
        scenario.update(p.image_host)
    elif name == "SERVERNOTITXT":
        cmd["arg"] = {"text": "chaos %d" % cmd["seq"]}
    elif name == "ALARMOUTCTRL":
        cmd["arg"] = {"mask": 1, "duration": rnd.randint(1, 5)}
    zlx4_scenario(p, scenario, ("remote", name))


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
            fleet_scenario(p,
                {"phase": "errors%d" % rnd.randint(0, 999), "/api/initialize": [{"initialize": FLEET_INIT}],
                 "*": [{"status": 503}, {"delay": 10}, {"delay": 1}]})
        else:
            zlx4_scenario(p, {"netconfig": ZLX4_NETCONFIG, "*": [{"status": 503}, {"delay": 12}, {}]})
    elif kind == "remote":
        if service == "zlx4":
            # (Two seq draws, one of them unused: the seeds' later draws stay as they were.)
            seqs = (rnd.randint(1, 999), rnd.randint(1, 999))
            name = rnd.choice(["MEDIAFORMAT", "UPDATENETCONFIG"])
            zlx4_remote(None, p, name, seqs[name == "UPDATENETCONFIG"])
        else:
            fleet_remote(rnd, p)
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


def extra_step(rnd, p, state, slots):
    """A step of the kinds added later, and a pause after it: the network program killed (the
    recorder starts it again), a card all but full and held to it (its writes fail ENOSPC until the
    overwrite makes room), a fleet server refusing calls (4xx) for a while, a long ignition off
    (the junction box may power the board off)."""
    m, service = p.m, p.service
    kinds = ["bite"]
    if service != "none":
        kinds.append("kill_net")
    if service in ("vosk", "velmor", "zlx4"):
        kinds.append("refusing")
    if m["junction"]:
        kinds.append("long_acc")
    # Drawn after the kinds above (their share as it was), from the kinds added since.
    more = []
    if service in ("velmor", "zlx4"):
        more.append("remote")  # (the other fleet edition has its remote commands in the first draws)
    if service in ("vosk", "velmor", "zlx4"):
        more.append("cut_body")
    if service == "tramo":
        more.append("smtp_refusal")
    kind = rnd.choice(kinds)
    slot = rnd.choice(slots)
    # A kind added since comes after the step drawn (its draws as they were), its own draws from
    # a stream of its own.
    extra = None
    if more and random.Random("more %d %d" % (p.seed, len(p.lines))).random() < 0.4:
        extra = random.Random("kind %d %d" % (p.seed, len(p.lines)))
    step_of_kind(rnd, p, state, slot, kind)
    if extra:
        step_of_kind(extra, p, state, slot, extra.choice(more))


def step_of_kind(rnd, p, state, slot, kind):
    service = p.service
    if kind == "kill_net":
        p.add("kill_net KILL", ("kill", None))
    elif kind == "bite":
        p.add("card_fill %d 500" % slot, ("fill", slot))
        p.add("card_fault %d full" % slot, ("fault", slot))
        state["filled"][slot] = state["fault"][slot] = True
    elif kind == "remote":
        if service == "zlx4":
            zlx4_remote(rnd, p, rnd.choice(ZLX4_MORE_COMMANDS))
        else:
            fleet_remote(rnd, p)
    elif kind == "cut_body":
        # The server takes the calls but its answers break off part-way, a few times.
        cut = [{"cut_body": rnd.randint(0, 40)}] * rnd.randint(1, 3) + [{}]
        if service == "zlx4":
            zlx4_scenario(p, {"netconfig": ZLX4_NETCONFIG, "*": cut})
        else:
            fleet_scenario(p,
                {"phase": "cut%d" % rnd.randint(0, 999), "/api/initialize": [{"initialize": FLEET_INIT}],
                 "*": cut})
    elif kind == "refusing":
        refusals = [{"status": rnd.choice([400, 403, 404])}] * rnd.randint(1, 3) + [{}]
        if service == "zlx4":
            zlx4_scenario(p, {"netconfig": ZLX4_NETCONFIG, "*": refusals})
        else:
            fleet_scenario(p,
                {"phase": "refusing%d" % rnd.randint(0, 999), "/api/initialize": [{"initialize": FLEET_INIT}],
                 "*": refusals})
    elif kind == "smtp_refusal":
        # Refused for now (4xx) until the faults are cleared: mails wait.
        # (Drawn from a stream of its own: the draws after it stay as they were.)
        refusal = chaos_mail.smtp_refusal(random.Random("refusal %d %d" % (p.seed, len(p.lines))))
        p.add("host_file @SMTP_CONTROL@ " + refusal, ("server", None))
    elif kind == "long_acc":
        p.add("micom_do acc 0", ("acc", None))
        p.add("run %d" % rnd.randint(30, 90))
        p.add("micom_do acc 1")
    p.add("run %d" % rnd.randint(2, 9))


# ---- what happened while it ran ---------------------------------------------------------------
# The marks the scenario writes (host files under the seed's folder): the healthy phase (with its
# panic event in the events-only mode) and a last chaos boot's recovery phase (with its event).
MARKS = ("healthy", "event", "end", "recover", "revent", "recovered") + chaos_cards.MARKS


def seq_of(rel):
    """A recording's sequence number (its name's first field), 0 when it has none."""
    m = re.match(r"(\d+)_", os.path.basename(rel))
    return int(m.group(1)) if m else 0


def rec_kind(rel):
    """A recording's kind by its folder: normal, event (under media/) or ecall."""
    parts = rel.split(os.sep)
    return "ecall" if parts[2] == "ecall" else parts[3]


def card_look(root, slot, cluster):
    """The recordings (.mdt under media/ and ecall/) of a card with their sizes, the KB its files take as
    the board layer's statfs counts them (files rounded up to clusters, one cluster a folder),
    and the KB of media of each kind as the recorder's overwrite measures it (every file under
    media/normal/ and media/event/ rounded up to clusters, no folders). One walk and one lstat a
    file: a recording listed is counted at the same size, even while the recorder removes files."""
    files, used, media = {}, 0, {"normal": 0, "event": 0}
    folder = os.path.join(root, "mnt/mmc%d" % slot)
    top_media = os.path.join(folder, "media") + os.sep
    top_ecall = os.path.join(folder, "ecall") + os.sep  # record mode 4's e-call recordings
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
            if name.endswith(".mdt") and (path.startswith(top_media) or path.startswith(top_ecall)):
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
                kind = rec_kind(rel)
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


def net_program_pids(root):
    """The network programs running on the board at ROOT (its DR_ROOT), by pid."""
    from board_sim import NET_PROGRAMS
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                arg0 = os.path.basename(f.read().split(b"\0", 1)[0].decode("utf-8", "replace"))
            if arg0 not in NET_PROGRAMS:
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if ("DR_ROOT=" + root).encode() in env and state != "Z":
            found.append(int(pid))
    return found


ROOM_SEEN = 1.5  # s: the overwrite's pass from its reading of the room to a removal, on a busy host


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
        self.last_seen = {}       # "queue:" name: when a look last found it
        self.queue_peak = {}      # boot: {slot: [files, blocks]} (text keys), the most a look listed in
        #                           a card's queue folder of what its program's bounds count
        self.last_sizes = {}      # slot: the recordings' sizes at the last look
        self.shrunk = {}          # slot: {recording: (when it last shrank, its size before the cuts, boot)}
        self.detect = {}          # slot: its card-detect word at the last look that read one
        self.room = {0: [], 1: []}  # slot: (t, capacity) of the looks of the last ROOM_SEEN s
        self.stop_flag = threading.Event()
        # dicts: t, slot, rel, kind, size, the look before it (look_free_kb, look_media_kb,
        # look_kind_kb: its kind's media, look_count: of its kind), freed_kb (the clusters it
        # took), cut_kb and cut_boot (cuts seen just before it went, and the boot then)
        self.removals = []
        self.trouble = {0: [], 1: []}  # (t, troubled) changes per slot
        self.formats = []         # (t, mkdosfs line)
        self.flags = set()        # slots whose corrupted-card flag was seen
        self.flag_seen = {}       # slot: when its corrupted-card flag was first seen
        # The host's wall clock less its monotonic one: the fault layer stamps its refusals on
        # the monotonic clock, the looks are on the wall clock.
        self.clock = time.time() - time.monotonic()
        self.boot_start = {}      # boot: first seen
        self.snapshots = {}       # name: first seen
        self.mark_out = {}        # name: [the boot running then, the size of its recorder output then]
        self.growth = []          # (t, bytes of recordings on the cards)
        self.planted = False
        self.planted_at = None
        self.crash_at = time.time() + random.Random(top).uniform(20, 60)  # --plant crash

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
                self.flag_seen.setdefault(slot, t)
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
            # Driving files too: one begun under a fault may hold no whole header (check_files).
            driving = os.path.join(self.root, "mnt/mmc%d/driving" % slot)
            for name in os.listdir(driving) if os.path.isdir(driving) else []:
                self.first_seen.setdefault("mnt/mmc%d/driving/%s" % (slot, name), t)
        self.growth.append((t, written))
        if self.service != "none":
            for name in queued(self.root, self.service):
                self.first_seen.setdefault("queue:" + name, t)
                self.last_seen["queue:" + name] = t
            # The most each boot's looks listed in a work or outbox folder (files, 512-byte
            # blocks): a drop by a bound is the network program's only while it was exceeded.
            peaks = self.queue_peak.setdefault(str(max(self.boot_start) if self.boot_start else 1), {})
            for slot, (count, blocks) in queue_sizes(self.root, self.service).items():
                peak = peaks.setdefault(str(slot), [0, 0])
                peak[0], peak[1] = max(peak[0], count), max(peak[1], blocks)
        # Whole lines only: one caught half-written would be taken for good.
        sbin = [l for l in read_text(os.path.join(self.root, "sim/sbin.log")).split("\n")[:-1]
                if l.startswith("mkdosfs")]
        for line in sbin[len(self.formats):]:
            self.formats.append((t, line))
        for name in os.listdir(os.path.join(self.root, "sim")) if os.path.isdir(os.path.join(self.root, "sim")) else []:
            m = re.match(r"recorder(?:\.(\d+))?\.log$", name)
            if m:
                self.boot_start.setdefault(int(m.group(1) or 1), t)
        for name in MARKS:
            if self.top and name not in self.snapshots and os.path.exists(os.path.join(self.top, name + ".mark")):
                self.snapshots[name] = t
                boot = max(self.boot_start) if self.boot_start else 1
                log = os.path.join(self.root, "sim/recorder.log" if boot == 1 else "sim/recorder.%d.log" % boot)
                self.mark_out[name] = [boot, os.path.getsize(log) if os.path.exists(log) else 0]
                # The server's log counted before the cards are listed: a file listed then that
                # goes up meanwhile has its arrival counted after the mark.
                self.log_lines[name] = len(read_text(self.server_log).splitlines()) if self.server_log else 0
                self.queues[name] = queued(self.root, self.service)
        if self.plant == "lost" and "healthy" in self.snapshots and "end" not in self.snapshots:
            lose_queued(self.root, self.service)
        if self.plant == "crash" and not self.planted and t >= self.crash_at:
            # A network program that crashes, at a time no step of the scenario names.
            for pid in net_program_pids(self.root):
                try:
                    os.kill(pid, signal.SIGSEGV)
                    self.planted = True
                except OSError:
                    pass
        if self.plant in ("removals", "roomy") and "healthy" in self.snapshots and not self.planted:
            # A recording removed by nothing the rules allow, on a roomy card (roomy: and logged as
            # the overwrite's removal, below: the limits must find it).
            media = [r for slot in (0, 1) for r in state[slot]["files"] if "/media/" in "/" + r]
            # A closed one: not the newest of its kind and card (that one is being written).
            kept = sorted(r for r in media if any(o.split(os.sep)[:4] == r.split(os.sep)[:4] and seq_of(o) > seq_of(r)
                                                   for o in media))
            if kept:
                os.remove(os.path.join(self.root, kept[0]))
                self.planted = kept[0]
        if self.plant == "small" and not self.planted:
            # A closed recording under 1 MiB removed (and logged as the overwrite's, below) while
            # its card has a fault on that refused none of its calls (a stall, a lost write, ...).
            for slot in (0, 1):
                if self.trouble[slot] and self.trouble[slot][-1][1]:
                    files = state[slot]["files"]
                    small = sorted(r for r in files if files[r] < (1 << 20) and "/media/" in "/" + r and
                                   any(o.split(os.sep)[:4] == r.split(os.sep)[:4] and seq_of(o) > seq_of(r)
                                       for o in files))
                    if small:
                        os.remove(os.path.join(self.root, small[0]))
                        self.planted = small[0]
                        self.planted_at = t
                        break
        if self.plant == "ecall" and not self.planted:
            # An e-call recording removed (record mode 4), by nothing the rules have.
            calls = sorted(r for r in state[0]["files"] if rec_kind(r) == "ecall")
            if calls:
                os.remove(os.path.join(self.root, calls[0]))
                self.planted = calls[0]
        if self.plant == "early" and "healthy" not in self.snapshots and self.boot_start and \
                max(self.boot_start) == 1 and any(k.startswith("queue:") for k in self.first_seen):
            lose_queued(self.root, self.service, (".event", ".mdt", ".eml"))  # lost in a boot before the healthy one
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
            # The overwrite reads the room, then removes: on a busy host a fill that gave the card
            # room (a larger capacity) may come between, so the least capacity of the looks just
            # before counts.
            self.room[slot] = [(at, cap) for at, cap in self.room[slot] if t - at <= ROOM_SEEN] + \
                [(t, card["capacity"])]
            least = min([cap for _, cap in self.room[slot]] + [state[slot]["capacity"]])
            fill_kb = max(0, card["capacity"] - least)
            # A burst (several gone between two looks) is booked with the card as the look found
            # it and the room each one freed; the checks order it as the overwrite takes it (the
            # record mode's) and judge each with the room the earlier ones freed.
            cluster = geometry(self.root, slot)["cluster"]
            for rel in sorted(set(before) - set(now), key=lambda r: (rec_kind(r), seq_of(r), r)):
                kind = rec_kind(rel)
                when, full, cut_boot = shrunk.pop(rel, (None, 0, 0))
                cut = full - before[rel]
                if when is None or t - when > SHRINK_BOUND or cut <= 0 or cut % REMOVE_SHRINK_STEP:
                    cut = 0
                self.removals.append({
                    "t": t, "slot": slot, "rel": rel, "kind": kind, "size": before[rel],
                    "look_free_kb": card["free"] - fill_kb, "look_media_kb": card["media_kb"],
                    "look_kind_kb": card["media"].get(kind, 0),
                    "look_count": sum(1 for r in before if rec_kind(r) == kind),
                    "freed_kb": (before[rel] + cluster - 1) // cluster * cluster // 1024,
                    "cut_kb": cut // 1024, "cut_boot": cut_boot})

    FIELDS = ("removals", "trouble", "formats", "flags", "flag_seen", "boot_start", "snapshots", "growth", "queues",
              "first_seen", "log_lines", "clock", "last_seen", "queue_peak", "mark_out")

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
        self.flag_seen = {int(k): v for k, v in self.flag_seen.items()}
        self.flags = set(self.flags)
        if "clock" not in data:
            self.clock = None  # a run kept before the looks noted it

    def troubled(self, slot, t0, t1, margin=3.0):
        """Whether the slot had a fault or was out at some moment of [t0 - margin, t1 + margin]."""
        changes = self.trouble[slot]
        for i, (t, bad) in enumerate(changes):
            end = changes[i + 1][0] if i + 1 < len(changes) else float("inf")
            if bad and t <= t1 + margin and end >= t0 - margin:
                return True
        return False


# ---- the checks -------------------------------------------------------------------------------
SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|ERROR: ThreadSanitizer|"
                       r"FATAL: ThreadSanitizer|ERROR: UndefinedBehaviorSanitizer|runtime error:")
# How the recorder saw its network program end: the line of each reap ("exit status S" or "signal
# S (NAME)"), or, from a recorder that logs no reap, the supervision's own line.
NET_REAPED = re.compile(r"network program \(pid (\d+)\) reaped: (?:exit status (\d+)|signal (\d+))")
NET_ANY_REAP = re.compile(r"network program \(pid \d+\) reaped: ")
NET_CHECKED = re.compile(r"Network Process check\s+\[(?:Exited, status=(\d+)|Killed by signal (\d+))")
# The recorder's own signals to its network program, each logged before it is sent: a KILL after
# a stop that took too long (the forced unmount, a restart, the shutdown), a TERM to stop it.
NET_KILL_SENT = re.compile(r"FORCE-UMNT NETWORK FINISH CHECK :\s+\[KILL\]|network program: not ended \d+ ms after "
                           r"SIGTERM; killed|force kill network program!|NET process check\s+\[kill\]")
NET_TERM_SENT = re.compile(r"SEND NETWORK-STOP|network program: primary card now \d+; restarting it|"
                           r"now kill network process|shutdown: start \(terminate_reason")


class Evidence:
    """What a run left: the plan, board-sim's summary, the boots' outputs, the sampler's looks,
    the servers' logs."""

    def __init__(self, plan, root, summary, sampler, server_log=None, smtp_store=None):
        self.plan, self.root, self.summary, self.s = plan, root, summary, sampler
        self.server_log, self.smtp_store = server_log, smtp_store
        self.outs = []
        n = 1
        while os.path.exists(self.log_path(n)):
            self.outs.append(read_text(self.log_path(n), newline=""))  # (as written: the marks count its bytes)
            n += 1
        # "boots: 3 (1: user break, status 0; 2: power cut, status 97; ...)"
        m = re.search(r"^boots: \d+ \((.*)\)$", summary, re.M)
        self.ends = [tuple(x.rsplit(", status ", 1)) for x in m.group(1).split("; ")] if m else []
        self.ends = [(e.split(": ", 1)[1], st) for e, st in self.ends]
        if not m and self.outs:
            st = re.search(r"exit status (-?\d+)", summary)
            self.ends = [("?", st.group(1) if st else "?")]
        self.skipped = {int(x) for x in re.findall(r"note: step (\d+) \(\w+\) skipped", summary)}
        # board-sim's own verdict: its failed checks and waits, and its return code (None: a kept
        # run that did not note it).
        self.failed = re.findall(r"^FAILED (.*)$", summary, re.M)
        m = re.search(r"^chaos: board-sim returned (-?\d+)$", summary, re.M)
        self.rc = int(m.group(1)) if m else None

        self.refusals = {slot: self.read_refusals(slot) for slot in (0, 1)}

    def read_refusals(self, slot):
        """The calls the fault layer refused on a slot (sim/card/mmcN.refused), each with its boot
        (by board-sim's boot records) and its host time t (on the looks' clock)."""
        from board_sim import boot_of, card_refusals, read_boots
        boots = read_boots(self.root)
        clock = self.s.clock
        if clock is None and boots and 1 in self.s.boot_start:
            clock = self.s.boot_start[1] - boots[0]["started"]
        found = card_refusals(self.root, slot)
        for r in found:
            r["boot"] = boot_of(r["stamp"], boots) if boots else 1
            r["t"] = r["stamp"] + (clock or 0.0)
        return found

    def refused_before(self, slot, t=None, boot=None, offset=None):
        """Whether the fault layer refused a call on SLOT before host time T, or before the line of
        boot BOOT's output that ends at byte OFFSET (a refusal of an earlier boot, or of that boot
        noted at a smaller output offset)."""
        for r in self.refusals.get(slot, []):
            if t is not None and r["t"] <= t:
                return True
            if boot is not None and (r["boot"] < boot or (r["boot"] == boot and (r["out"] < 0 or r["out"] < offset))):
                return True
        return False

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


# The server's commands that change the device and may restart it (a format, a firmware image, a
# settings file, a network set-up, a reboot); the others (an event, a snapshot, a log or settings
# upload, a notice text, an alarm output) end no boot.
BOOT_ENDING_COMMANDS = ("MEDIAFORMAT", "firmware", "DOWNLOADFW", "DEVICEREBOOT", "setting", "UPDATENETCONFIG")


def may_end_boot(plan, tag):
    """Whether the remote command of TAG may end a boot: one that changes the device, over HTTPS
    (the fleet clients carry out no such command over plain HTTP)."""
    return tag[1] in BOOT_ENDING_COMMANDS and plan.tls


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
    # (Not the scenario's USR2: the recorder takes it from its network program only.)
    explaining = ("fault", "pull", "remote", "phone", "acc", "fill", "clear", "insert")
    texts = ev.plan.text().splitlines()
    for boot, (end, status) in enumerate(ev.ends, 1):
        killed = any(b == boot and texts[n - 1] == "signal KILL" and n not in ev.skipped for n, (b, _) in info.items())
        if status == "-9" and killed:
            continue  # the scenario's own SIGKILL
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
        played = [n for n in lines if n not in ev.skipped and info[n][1] and info[n][1][0] in explaining and
                  (info[n][1][0] != "remote" or may_end_boot(ev.plan, info[n][1]))]
        earlier = [n for n, (b, tag) in info.items() if b < boot and tag and tag[0] in ("fault", "pull", "remote") and
                   (tag[0] != "remote" or may_end_boot(ev.plan, tag))]
        if not played and not earlier:
            skipped = [n for n in lines if n in ev.skipped]
            out.append("boot %d: ended early (%s, status %s) and nothing played in it explains that; %s" % (
                boot, end, status, "steps skipped from line %d" % min(skipped) if skipped else
                "its TERM came as it was ending already"))
    if len(ev.outs) < len(ev.plan.text().split("\nboot\n")):
        out.append("%d boots ran, the scenario has %d" % (len(ev.outs), len(ev.plan.text().split("\nboot\n"))))
    # The network programs kill_net steps signalled (board-sim notes each by its pid).
    killed = {(int(pid), getattr(signal, name, 0)) for pid, name in re.findall(r"\(pid (\d+)\) got (SIG[A-Z0-9]+)",
                                                                                 ev.summary)}
    for boot, text in enumerate(ev.outs, 1):
        out += ["boot %d: %s" % (boot, why) for why in net_program_crashes(text, killed)]
    return fail_list("ends", out)


def net_program_ends(text):
    """Each end of a network program a boot's output tells: (offset of its line, "status" or
    "signal", number, pid or None). By the reap lines where the recorder logs them (one a reap, the shutdown's
    too); else by the supervision's lines."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)
    reaped = [(m.start(), "status" if m.group(2) else "signal", int(m.group(2) or m.group(3)), int(m.group(1)))
              for m in NET_REAPED.finditer(text)]
    if reaped:
        return reaped
    return [(m.start(), "status" if m.group(1) else "signal", int(m.group(1) or m.group(2)), None)
            for m in NET_CHECKED.finditer(text)]


def net_program_crashes(text, killed=()):
    """The ends of a network program that no step caused: any signal but the recorder's own KILL
    or TERM logged before it and after the reap of the program before it, or the one a kill_net
    step sent that program (KILLED: (pid, signal) each), and any exit status of 128 or more (a
    crash handler's, as netlib's SEGV handler exits 139)."""
    out = []
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    ends = net_program_ends(text)
    # Each program's own span: from the line after the previous reap (any reap, a status-less
    # one too), as a KILL or TERM logged before that reap went to the program it reaped.
    reaps = [m.start() for m in NET_ANY_REAP.finditer(plain)] or [at for at, _, _, _ in ends]
    for at, kind, n, pid in ends:
        line = plain[at:].split("\n", 1)[0].strip()
        prev = max((r for r in reaps if r < at), default=None)
        since = 0 if prev is None else plain.find("\n", prev) + 1
        before = plain[since:at]
        if kind == "status" and n < 128:
            continue
        if kind == "signal" and n == 9 and NET_KILL_SENT.search(before):
            continue
        if kind == "signal" and n == 15 and NET_TERM_SENT.search(before):
            continue
        if kind == "signal" and (pid, n) in killed:
            continue  # a kill_net step's
        out.append("the network program ended by %s %d that no step caused (line %d: %s)" % (
            "exit status" if kind == "status" else "signal", n, plain.count("\n", 0, at) + 1, line[:160]))
    return out


def check_board(ev):
    """board-sim's own verdict kept: each of its FAILED lines fails the seed, but a wait that
    failed because the recorder ended during it (the boot's later steps skipped, or none after it
    in a boot a power cut ended: the ends check judges that end); a non-zero return code with no
    FAILED line."""
    out = []
    info = ev.plan.line_info()
    texts = ev.plan.text().splitlines()
    for line in ev.failed:
        if re.match(r"boot \d+ end: ended early ", line):
            continue  # the ends check judges an early end, with the faults a boot began with
        if re.search(r"line \d+: kill_net: no network program runs$", line):
            continue  # a kill that found none to kill (stopped by the recorder, or not started yet)
        m = re.match(r"(?:boot (\d+)(?: (?:wait|step))?: )?line (\d+): ", line)
        n = int(m.group(2)) if m else 0
        if m and 1 <= n <= len(texts) and texts[n - 1].split()[0].startswith("wait_"):
            boot = info[n][0]
            cut = boot <= len(ev.ends) and ev.ends[boot - 1][1] == "97" and \
                any(b == boot and tag and tag[0] == "cut" for b, tag in info.values())
            later = [k for k, (b, _) in info.items() if b == boot and k > n and
                     texts[k - 1].split()[0] not in NOT_SKIPPED]
            # The recorder ended during the wait: the boot's next step was skipped (one played
            # after it shows the recorder ran on, and a later end excuses no earlier wait); a cut
            # excuses only a wait with no step after it to show so.
            ended = bool(later) and min(later) in ev.skipped
            if ended or (cut and not later):
                continue
        out.append(line)
    if ev.rc not in (None, 0) and not ev.failed:
        out.append("board-sim returned %d with no FAILED line" % ev.rc)
    return fail_list("board", out)


# Steps board-sim plays after the recorder has ended too (never noted as skipped).
NOT_SKIPPED = ("wait_exit", "card_switch", "card_fault", "card_fill", "snapshot", "link", "host_file", "wait_host",
               "boot")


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
                    if name.endswith(".mdt") and ("/media/" in "/" + rel or "/ecall/" in "/" + rel):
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


# s before and after the look that saw a format run within which its card's recordings go by it
# (the card is made anew at once; the looks are a quarter of a second apart on a quiet host).
FORMAT_SPAN = (3, 10)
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
    else why not, the boot that ran it). The recorder formats at a start only, and logs what asked: a remote format
    command taken in an earlier boot, the automatic format of a model that has it for a card
    counted failing (a fault injected on it before that start), or the format key (no step
    presses it). Each request logged formats once, and what asked is used up by the format it
    asked for: a later format of the card needs a new command, or the card failing again since."""
    out = []
    used = {}
    done = {}  # slot: (t, boot) of its last format the rules asked for that ran to its end
    cut_short = set()  # slots whose last format the power cut in its run (sim/power_cut.log: "run")
    run_cut = run_cut_boots(ev)

    def asked_in(boot, slot):
        text = ev.outs[boot - 1] if 1 <= boot <= len(ev.outs) else ""
        return [kind for mask, kind in FORMAT_ASKED.findall(text) if slot >= 0 and int(mask) & (1 << slot)]

    for t, line in ev.s.formats:
        m = re.search(r"mmcblk(\d)", line)
        slot = int(m.group(1)) if m else -1
        boot = boot_at(ev, t)
        if boot - 1 in run_cut and used.get(boot - 1, 0) < len(asked_in(boot - 1, slot)):
            # The format the power cut in its run, seen by the looks only as the next boot began.
            boot -= 1
        asked = asked_in(boot, slot)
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
        elif asked[n] == "AUTO" and slot in cut_short:
            why = None  # the card a cut format left unformatted, formatted at the next start
        elif asked[n] == "AUTO" and not ev.refused_before(slot, t=t):
            why = "an automatic format in boot %d of a card the fault layer refused no call on" % boot
        elif asked[n] == "AUTO" and since_t is not None and \
                not any(since_t < r["t"] <= t for r in ev.refusals.get(slot, [])):
            why = "an automatic format in boot %d of a card the fault layer refused no call on%s" % (boot, again)
        elif asked[n] not in ("REMOTE", "AUTO"):
            why = "a %s format in boot %d, and no step asked for one" % (asked[n].lower(), boot)
        else:
            why = None
        kind = end_kind(ev, boot)
        if why is None and "power cut" not in kind and "killed" not in kind:
            done[slot] = (t, boot)  # (one cut short may be made again at the next start)
        if boot in run_cut:
            cut_short.add(slot)
        elif why is None:
            cut_short.discard(slot)
        out.append((t, slot, line, why, boot))
    return out


def run_cut_boots(ev):
    """The boots whose power cut fell in a program the recorder ran (a format)."""
    from board_sim import run_cut_boots as cut_boots
    return cut_boots(ev.root, ev.ends)


def removal_verdict(r, limits, logged, formats, refused):
    """None when a removal is one the rules allow, else why not. R: the sampler's removal;
    LOGGED: the board paths the recorder logged as removed; FORMATS: the mkdosfs runs (t, line)
    the rules asked for; REFUSED: the fault layer refused calls on that very file in its boot."""
    free_limit, media_limit, counts, share = limits
    board = "/" + r["rel"]
    # (Only one there before it ran: a recording first seen after the format is none of its.)
    if any(-FORMAT_SPAN[0] <= r["t"] - t <= FORMAT_SPAN[1] and ("mmcblk%d" % r["slot"]) in line and
           (r.get("first") is None or r["first"] <= t + 1) for t, line in formats):
        return None  # a format asked for: what the card held goes as it runs
    if refused and r["size"] < (1 << 20):
        return None  # a recording whose first writes failed, dropped
    if r["kind"] == "ecall":
        return "an e-call recording removed, and no format asked for its card"  # the overwrite leaves them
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


def burst_order(mode, cards):
    """The order in which the overwrite takes the kinds on a card whose space is short (a count
    over its limit alone takes its own kind only): events first in record modes 1 and 4, normal
    ones first in mode 2. None in mode 3: on one card each try takes a normal recording and an
    event one, each while its kind is over its share, and measures the media again only at the
    next try, so a removal is owed only the room its own kind freed earlier (the try's other
    removal is added back as recent_kb); on two cards the order is the card's priority's, which
    the looks do not know."""
    if mode in (1, 4):
        return ["event", "normal", "ecall"]
    if mode == 2:
        return ["normal", "event", "ecall"]
    return None


def credited(removals, mode, cards, cluster_of):
    """The sampler's removals, each burst (gone between the same two looks on a card) in the
    overwrite's order, each with the card as it was when it went: the free space and media with
    the room the burst's earlier removals freed (of its kind only where the order is not known),
    its kind's media and count less its kind's earlier ones. A removal booked before the looks
    kept the look (free_kb, media_kb, kind_kb, count: credited within its kind) is read back."""
    order = burst_order(mode, cards)
    bursts = {}
    for r in removals:
        bursts.setdefault((r["t"], r["slot"]), []).append(r)
    out = []
    for (_, slot), burst in bursts.items():
        if "look_free_kb" not in burst[0] and "free_kb" in burst[0]:
            # Booked with the room its own kind's earlier ones freed: the first of each kind
            # holds the look.
            cluster = cluster_of(slot)
            first = {}
            for r in burst:
                first.setdefault(r["kind"], r)
            burst = [dict(r, look_free_kb=first[r["kind"]]["free_kb"], look_media_kb=first[r["kind"]]["media_kb"],
                          look_kind_kb=first[r["kind"]].get("kind_kb", 0), look_count=first[r["kind"]]["count"],
                          freed_kb=(r["size"] + cluster - 1) // cluster * cluster // 1024) for r in burst]
        if "look_free_kb" not in burst[0]:
            out += burst  # (judged as booked)
            continue
        rank = {k: i for i, k in enumerate(order or [])}
        burst = sorted(burst, key=lambda r: (rank.get(r["kind"], len(rank)), r["kind"], seq_of(r["rel"]), r["rel"]))
        for i, r in enumerate(burst):
            earlier = burst[:i]
            mine = [q for q in earlier if q["kind"] == r["kind"]]
            room = [q for q in earlier if order is not None or q["kind"] == r["kind"]]
            media = [q for q in room if q["kind"] in ("normal", "event")]
            out.append(dict(r, free_kb=r["look_free_kb"] + sum(q["freed_kb"] for q in room),
                            media_kb=r["look_media_kb"] - sum(q["freed_kb"] for q in media),
                            kind_kb=r["look_kind_kb"] - sum(q["freed_kb"] for q in mine),
                            count=r["look_count"] - len(mine)))
    return out


def check_removals(ev):
    """Every recording removed went by the overwrite while a limit was exceeded, or by a format
    the rules asked for; a format nothing asked for fails by itself (it removes every recording)."""
    out = []
    asked = []
    for t, _, line, why, _ in format_verdicts(ev):
        if why:
            out.append("%s (at %s): a format nothing asked for: %s" % (
                line, time.strftime("%H:%M:%S", time.localtime(t)), why))
        else:
            asked.append((t, line))

    def removed_in(boot):
        text = ev.outs[boot - 1] if 1 <= boot <= len(ev.outs) else ""
        return set(re.findall(r"removed: (/mnt/mmc\d/\S+)", text))

    booked = []
    for r in credited(ev.s.removals, ev.plan.mode, ev.plan.cards, lambda slot: geometry(ev.root, slot)["cluster"]):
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
                if q["slot"] != r["slot"] or q["t"] > r["t"]:
                    continue  # (one gone in the same burst, earlier in it, counts)
                if q["kind"] == "event" or r["t"] - q["t"] > PASS_STEP:
                    break
                recent += q["size"] // 1024
        # (Its boot's, or the one before for a removal seen just as the next boot began.)
        boots = (boot, boot - 1) if r["t"] - ev.s.boot_start.get(boot, 0) < 5 else (boot,)
        # Its own calls: the recording's or its index's (a creation refused half-way removes both).
        stem = "/" + os.path.splitext(r["rel"])[0]
        own = any(x["path"] in (stem + ".mdt", stem + ".mdx") and x["boot"] in boots
                  for x in ev.refusals[r["slot"]])
        why = removal_verdict(dict(r, recent_kb=recent, first=ev.s.first_seen.get(r["rel"])), log_limits(texts),
                              logged, asked, own)
        if why and never_durable(ev, r):
            continue
        if why:
            out.append("%s (at %s): %s" % (r["rel"], time.strftime("%H:%M:%S", time.localtime(r["t"])), why))
    return fail_list("removals", out)


def never_durable(ev, r):
    """Whether the removal R is the power cut's taking back of a recording made on a card that
    kept nothing (a "lose" fault: its syncs are thrown away too): made in a boot that a power cut
    ended while the card lost its writes, gone once that boot was over, before the next began."""
    first = ev.s.first_seen.get(r["rel"])
    if first is None:
        return False
    boot = boot_at(ev, first)
    start, end = ev.boot_span(boot)
    if "power cut" not in end_kind(ev, boot) or not end - 1 <= r["t"] <= ev.s.boot_start.get(boot + 1, end + 5) + 1:
        return False
    carried, lost = None, False
    for t, b, _ in ev.plan.lines:
        m = re.match(r"card_fault %d (.*)$" % r["slot"], t)
        if not m or b > boot:
            continue
        if b < boot:
            carried = m.group(1)  # what the boot began with
        elif m.group(1) == "lose":
            lost = True
    return lost or carried == "lose"


def check_clean(ev):
    """A card gets a corrupted flag, a write-failure count or a format (but the one a remote
    command asked for) only after the fault layer refused a call on it (sim/card/mmcN.refused):
    a stall, a lost write, a fill that never bites or the phone's hand-over is no failing card."""
    out = []
    formats = format_verdicts(ev)
    for slot in chaos_cards.card_slots(ev.plan):  # (a card put into slot 1 in a later boot too)
        flag = os.path.exists(os.path.join(ev.root, "mnt/user0/corrupted_sd%d" % slot))
        if slot in ev.s.flags or flag:
            t = ev.s.flag_seen.get(slot, float("inf"))
            # (A format the power cut in its run leaves the card unformatted: the next start finds
            # it so, flags it and formats it.)
            cut_format = any(fslot == slot and fboot in run_cut_boots(ev) and ft <= t
                             for ft, fslot, _, _, fboot in formats)
            if not ev.refused_before(slot, t=t) and not cut_format:
                out.append("card %d: a corrupted-card flag (/mnt/user0/corrupted_sd%d, seen %s) before any call "
                           "on it was refused" % (slot, slot, clock(t) if t != float("inf") else "at the end"))
        for boot in range(1, len(ev.outs) + 1):
            raw = read_bytes(ev.log_path(boot))
            pattern = rb"Write Error Occure SD%d!|CorruptedSD\[%d\]. write failure counted" % (slot + 1, slot)
            for m in re.finditer(pattern, raw):
                end = raw.find(b"\n", m.end())
                if not ev.refused_before(slot, boot=boot, offset=len(raw) if end < 0 else end + 1):
                    out.append("card %d: boot %d logs %r before any call on it was refused" % (
                        slot, boot, m.group(0).decode("utf-8", "replace")))
                    break
        for t, fslot, line, why, _ in formats:
            if fslot == slot and why and not ev.refused_before(slot, t=t):
                out.append("card %d: formatted (%s) before any call on it was refused: %s" % (slot, line, why))
    return fail_list("clean", out)


def usable_slots(plan):
    """The slots whose recordings count: the plan's cards, and slot 1 where a card the recorder
    may take went into it, for a boot or to stay (it validates slot 0's lock switch and size
    only, so it records on any card in slot 1)."""
    return chaos_cards.card_slots(plan)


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


def video_times(ev, t0, t1, slots=None, folder=""):
    """Channel -> the times (the frames' own stamps, host clock) of the video frames on the
    usable cards (or those in SLOTS, their FOLDER only) that were taken in [t0, t1]."""
    found = {}
    for slot in usable_slots(ev.plan) if slots is None else slots:
        for top, _, files in os.walk(os.path.join(ev.root, "mnt/mmc%d" % slot, folder)):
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
    """In the healthy phase recording runs as the record mode makes it (judge_recording)."""
    if not healthy_reached(ev):
        return fail_list("recording", ["the healthy phase was not played: boot %d ended %s before it" % (
            len(ev.outs), end_kind(ev, len(ev.outs)))])
    boot, start = ev.s.mark_out.get("healthy", (len(ev.outs), 0))
    text = ev.outs[boot - 1][start:] if boot <= len(ev.outs) else ""
    return fail_list("recording", judge_recording(ev, "healthy", "end", "event" if ev.plan.mode == 2 else None,
                                                  text, boot))


def judge_recording(ev, start, end, event, text, boot, frames=True):
    """What is wrong with recording between the marks START and END. A mode that records
    continuously (1, 3, 4): the recordings on the cards grow within every RECORDING_BOUND seconds,
    and every enabled channel has frames on them with no gap longer than that from the phase's
    start to its end. With the mark EVENT (the phase's panic key, held from then): the key taken
    as an event (its line in TEXT, boot BOOT's output of the phase), and in the mode that records
    only events (2) the event reaches a card within the bound after its last second, with frames
    of its time of every enabled channel it records. Host stalls the camera reported are left out
    of each gap. FRAMES false: the channels' frames are not looked for (the cards' growth is)."""
    out = []
    t0, t1 = ev.s.snapshots.get(start), ev.s.snapshots.get(end)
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
    te = ev.s.snapshots.get(event) if event else None
    if event and te is None:
        return ["the %s phase's panic key was not pressed" % start]
    if te is not None and "Panic Event On" not in text:
        # The key taken as an event: the phase's G-sensor shock (one in every boot) may record
        # the same seconds, and must not stand for a panic key that was lost.
        out.append("the panic key at %s was not taken as an event (no 'Panic Event On' in boot %d)" % (
            clock(te), boot))
    if ev.plan.mode == 2:
        # The key acts within its hold; the event ends EVENT_POST seconds after it.
        due = te + PANIC_HOLD_MS / 1000.0 + EVENT_POST
        grew = first_growth(te, t1)
        if grew is None or unstalled(due, grew) > RECORDING_BOUND:
            out.append("the panic event at %s: nothing new on the cards %s" % (
                clock(te), "to the end of the phase" if grew is None else "until %s" % clock(grew)))
        times = video_times(ev, te - 10, due + 2)
        for ch in panic_channels(ev.plan) if frames else []:
            if not times.get(ch):
                out.append("the panic event at %s: no frames of channel %d of its time on the cards" % (clock(te), ch))
        return out

    looks = [(t, b) for t, b in ev.s.growth if t0 <= t <= t1]
    t_last, b_last = looks[0] if looks else (t0, 0)
    for t, b in looks[1:]:
        if b > b_last:
            t_last, b_last = t, b
        elif unstalled(t_last, t) > RECORDING_BOUND:
            out.append("no new frames on the cards from %s for %d s of the %s phase (%d s of it a host stall)" % (
                clock(t_last), t - t_last, start, (t - t_last) - unstalled(t_last, t)))
            break
    times = video_times(ev, t0, t1)
    for ch in channels if frames else []:
        marks = [t0] + times.get(ch, []) + [t1]
        gap = max(zip(marks, marks[1:]), key=lambda g: unstalled(*g))
        if unstalled(*gap) > RECORDING_BOUND:
            out.append("channel %d: no frames on the cards from %s for %d s of the %s phase%s" % (
                ch, clock(gap[0]), gap[1] - gap[0], start, "" if times.get(ch) else " (none in it at all)"))
    return out


# What keeps a function from coming back within the boot once its faults are cleared in place,
# and the recorder's line that shows the rule applied (in the boot's output before the recovery
# phase ends); a later line of the last field undoes it. What such a rule keeps off comes back at
# the next start, and the healthy boot judges that. A boot that ends inside the phase (a restart
# a rule asked: a card's write failures on a model that formats, the pull of a card in use on the
# model that restarts for it; a cut; a remote format or firmware) is judged by the ends check,
# and its recovery by the healthy boot.
# A re-probe that finds a usable card (the Wi-Fi SD card given back by the phone mounts and
# probes the cards again, and recording goes on) ends what the card rules keep off.
CARDS_VALID_AGAIN = r"GBL validSD Set : 1"
RECOVERY_RULES = (
    ("recording", r"Detect SD Card Changing\. Error Process Start",
     "a card in use left its slot: the cards stay invalid and recording off until the next start", CARDS_VALID_AGAIN),
    ("recording", r"Write Error Occure SD\d",
     "a card failed its writes: the cards stay invalid and recording off until the next start",
     r"SD\d left unused: recording goes on on the other card|" + CARDS_VALID_AGAIN),
    ("recording", r"SD\d left unused: no usable card left", "the card given up was the only usable one",
     CARDS_VALID_AGAIN),
    ("recording", r"FORCE-UMNT :\s+\[START\]", "a forced unmount: idle until a card goes in (which restarts "
     "the recorder) or the power goes", None),
    ("recording", r"SD is not Valid!!!", "no usable card at the start: a card put in is taken at the next start",
     CARDS_VALID_AGAIN),
    # (A fill declares the card's size anew: after removals it may fall under the size a card
    # needs, and a re-probe, the Wi-Fi SD card's give-back, refuses the card for the boot.)
    ("recording", r"MMC\[0\]-DISK SIZE :\s+\[FAIL\]", "a probe found the card in slot 0 under the size a card "
     "needs (slot 1 is the one a card the recorder must not use goes into)", CARDS_VALID_AGAIN),
    ("delivery", r"Detect SD Card Changing\. Error Process Start",
     "a card in use left its slot: the work on it stays there until the next start", CARDS_VALID_AGAIN),
    ("delivery", r"FORCE-UMNT :\s+\[START\]", "a forced unmount stops the network program", None),
    ("delivery", r"SD is not Valid!!!", "no usable card at the start: the work waits for the next start",
     CARDS_VALID_AGAIN),
    # (The recorder reaps a network program that ended and starts none in its place during the
    # run: the work waits for the next start, or for a start of the program the recorder makes.
    # Only a kill: the ends check judges that the run made it; any other end is a fault.)
    ("delivery", r"Network Process check\s+\[Killed by signal 9\b", "the network program killed: it is started "
     "again at the next start", r"network program: \S+ started, pid"),
)


# A fleet program whose calls failed its retry count in a row reports the link out of reach and
# waits its health interval before the next call (600 s until the server's set-up names another);
# a success reported after it ends the wait. Delivery may wait that long when the interval leaves
# the recovery phase too little time for a call and its uploads.
OUT_OF_REACH = re.compile(r"Ipc System Log 1 ---")
CALLS_AGAIN = re.compile(r"Ipc System Log 18 ---")
HEALTH_INTERVAL = re.compile(r"health interval (\d+) sec")
RECOVERY_CALL_TIME = 15  # s the phase leaves for the uploads after a call


def health_wait(text):
    """The health wait's rule text when TEXT (a boot's output) ends in one too long for the phase."""
    out = [m.start() for m in OUT_OF_REACH.finditer(text)]
    if not out or any(m.start() > out[-1] for m in CALLS_AGAIN.finditer(text)):
        return None
    interval = [int(m.group(1)) for m in HEALTH_INTERVAL.finditer(text, 0, out[-1])]
    if interval and interval[-1] <= RECOVERY_SECONDS - RECOVERY_CALL_TIME:
        return None
    return "the network program reported the link out of reach and waits its health interval (%s s)" % (
        interval[-1] if interval else "unlogged")


def recovery_rules(text, what):
    """The rules of RECOVERY_RULES that keep WHAT off in TEXT (a boot's output): their texts."""
    found = [health_wait(text)] if what == "delivery" and health_wait(text) else []
    for kind, pattern, rule, undone in RECOVERY_RULES:
        if kind != what:
            continue
        hits = [m.start() for m in re.finditer(pattern, text)]
        if hits and not (undone and any(m.start() > hits[-1] for m in re.finditer(undone, text))):
            found.append(rule)
    return found


def recovery_played(ev):
    """The boot of a recovery phase played whole (its marks in one boot, none of its steps
    skipped), or None."""
    texts = ev.plan.text().splitlines()
    lines = [n for n, t in enumerate(texts, 1) if t.endswith((".mark recover", ".mark recovered"))]
    if len(lines) != 2 or "recover" not in ev.s.mark_out or "recovered" not in ev.s.mark_out:
        return None
    boot = ev.s.mark_out["recover"][0]
    if ev.s.mark_out["recovered"][0] != boot or any(lines[0] <= n <= lines[1] for n in ev.skipped):
        return None
    return boot


def recovery_verdict(ev):
    """What the recovery check judged, for a seed's line: None when the seed has no such phase."""
    if not any(t.endswith(".mark recover") for t, _, _ in ev.plan.lines):
        return None
    boot = recovery_played(ev)
    if boot is None:
        return "recovery phase cut short by its boot's end"
    text = re.sub(r"\x1b\[[0-9;]*m", "", ev.outs[boot - 1][:ev.s.mark_out["recovered"][1]])
    kept = {what: recovery_rules(text, what) for what in ("recording", "delivery")}
    return "recovery in boot %d: %s" % (boot, "; ".join(
        "%s %s" % (what, "kept off (%s)" % ", ".join(rules) if rules else "judged") for what, rules in kept.items()
        if what == "recording" or ev.plan.service != "none"))


FIRST_CARD = re.compile(r"SD Count:\d+, P1 SD slot:(\d)")
NET_AGAIN = re.compile(r"network program: started again on card (\d)")
NOT_IN_SLOT = r"MMC\[%d\]-SD_EXIST :\s+\[NO\]"
LEFT_ON_CARD = r"network work: .*(?:left on card|stay on card) %d\b"


def work_slot(text):
    """The card whose work the network program sends in a boot (its output TEXT): the first card
    when the program started (the start may choose it more than once before), then each card it
    was started again on, or a give-up moved the work to."""
    started = chaos_mail.NET_STARTED.search(text)
    head = text[:started.start()] if started else text
    firsts = FIRST_CARD.findall(head)
    slot = int(firsts[-1]) if firsts else None
    later = [(m.start(), int(m.group(1))) for m in NET_AGAIN.finditer(text)] + \
        [(m.start(), int(m.group(2))) for m in WORK_MOVED.finditer(text)]
    for _, to in sorted(later):
        slot = to
    return slot


def work_waits_on_other_card(text, slot):
    """Whether queued work on card SLOT, not the boot's work card, may wait for a later start: the
    start gathers the other card's work onto the first card, so only a card not in its slot at the
    start (put in later), or one whose work the recorder logged left there."""
    started = chaos_mail.NET_STARTED.search(text)
    head = text[:started.start()] if started else text
    return bool(re.search(NOT_IN_SLOT % slot, head) or re.search(LEFT_ON_CARD % slot, text))


def check_recovery(ev):
    """A last chaos boot that cleared its faults in place (recovery_lines) recovers within the
    boot: recording runs again as the record mode makes it from the recovery mark (judge_recording,
    within RECORDING_BOUND), the phase's panic key is taken as an event, and what waited for the
    server at the mark has left the card by the phase's end; but what a rule of RECOVERY_RULES
    keeps off for the boot, by the recorder's own line before the phase's end."""
    boot = recovery_played(ev)
    if boot is None:
        return []
    start, stop = ev.s.mark_out["recover"][1], ev.s.mark_out["recovered"][1]
    # (The marks are offsets in the output as written: cut it there before its colours go.)
    raw = ev.outs[boot - 1] if boot <= len(ev.outs) else ""
    text, phase = (re.sub(r"\x1b\[[0-9;]*m", "", part) for part in (raw[:stop], raw[start:stop]))
    out = []
    # A card that lost writes in the boot (they reported success) leaves the recording then under
    # way unreadable past what it lost: its frames are read from the next recording on, which
    # the phase may not reach; the cards' growth is judged all the same.
    mark = next(n for n, (t, _, _) in enumerate(ev.plan.lines, 1) if t.endswith(".mark recover"))
    boot_of_mark, carried, lost = ev.plan.lines[mark - 1][1], {}, False
    for t, b, _ in ev.plan.lines[:mark - 1]:
        m = re.match(r"card_fault (\d) (.*)$", t)
        if m and b < boot_of_mark:
            carried[m.group(1)] = m.group(2)  # what the boot began with
        elif m:
            lost = lost or m.group(2) == "lose"
    lost = lost or "lose" in carried.values()
    if not recovery_rules(text, "recording"):
        # (The key's line is looked for from the phase's start: a look notices its own mark late,
        # and a key that acts at its press logs before that; the phase presses no other key.)
        out += judge_recording(ev, "recover", "recovered", "revent", phase, boot, frames=not lost)
    if ev.plan.service != "none" and not recovery_rules(text, "delivery"):
        logs = [re.sub(r"\x1b\[[0-9;]*m", "", t) for t in ev.outs]
        left = set(ev.s.queues.get("recovered", []))
        work = work_slot(text)
        for name in sorted(set(ev.s.queues.get("recover", [])) & left):
            if queue_key(ev.plan.service, name)[0] in ("sms", "other"):
                continue
            slot = int(name.split("/")[1][3:])
            if work is not None and slot != work and work_waits_on_other_card(text, slot):
                continue
            if any(re.search(LEFT_BY_MOVE % re.escape(board_queue_path(name, ev.plan.service)), t) for t in logs):
                continue
            out.append("%s waited on the card through the recovery phase of boot %d (%d s, the link up and "
                       "the server answering)" % (name, boot, RECOVERY_SECONDS))
    return fail_list("recovery", ["boot %d: %s" % (boot, x) for x in out])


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


# What each network program's bounds count in its queue folder (the work folder's finished kinds,
# the outbox's numbered mails and SMS): the open clip, temporary names and other files are none of it.
QUEUE_KINDS = {"vosk": ("*.event", "*.drv", "*.mdt"), "velmor": ("*.event", "*.drv", "*.mdt"),
               "zlx4": ("*.event", "*.drv"), "tramo": ("????_*.eml", "????_*.sms")}


def queue_sizes(base, service):
    """{slot: (files, 512-byte blocks)} of each card's work or outbox folder, as the network
    program's bounds count them (its queued kinds only)."""
    out = {}
    for slot in (0, 1):
        folder = os.path.join(base, "mnt/mmc%d/tmp/%s" % (slot, "outbox" if service == "tramo" else "work"))
        count = blocks = 0
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if name.startswith(".") or not any(fnmatch.fnmatchcase(name, k) for k in QUEUE_KINDS.get(service, ())):
                continue
            try:
                st = os.lstat(os.path.join(folder, name))
            except OSError:
                continue
            count += 1
            blocks += st.st_blocks
        out[slot] = (count, blocks)
    return out


def lose_queued(base, service, kinds=None):
    """The planted fault of a program that drops its work unsent: every queued file goes (or
    those whose names end in one of KINDS)."""
    for name in queued(base, service):
        if kinds and not name.endswith(kinds):
            continue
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
            # Each second it carries, by its local stamp: a card drive file sent from the middle
            # carries the seconds of the batches it stood for.
            seconds = {local_stamp(t, offset) for t in times}
        if keys:
            out.append({"kind": kind, "keys": keys, "at": e.get("at"), "index": i, "what": e.get("call") or path,
                        "seconds": seconds if path == "/api/uploadDriveData" else set()})
    return out


# The network programs' own drops of queued work, each logged with the file's name: the work or
# outbox folder over its count or size, a mail the server refused for good or that failed its
# tries, a drive batch without its head or an event file without its time (a fault of its card
# left it so: unusable). A bound's drop stands only where the looks of its boot listed the
# folder over the bound (its files, its 512-byte blocks), a drop after N failures only with N
# failed tries of that file logged by the program and N failed calls the relay logged (refused,
# cut or reset) while the file waited, before the drop: the runs queue a few dozen small files
# against the bounds, and the healthy server refuses nothing.
QUEUE_BOUND = {"count": 250, "size": 204800}  # the network programs' work and outbox folders
QUEUE_BOUND_SEEN = 0.9  # the share of a bound a look must have listed (a look can miss the last file)
DROPPED = (r"unlink \S*%s by over (count|size)", r"\S*%s moved to the trash after (\d+) failures( \(no final reply)?",
           r"Must be DRVHEADER: \S*%s skipped", r"\S*%s holds no event time \(\d+ bytes\), dropped")
# A try of a mail or SMS, and one that failed and was counted (a try that ended without the
# server's final reply is counted across starts, a stop's too: its tries are counted then).
TRIED = r"transfer (?:email|SMS) \S*/%s$"
TRY_FAILED = r"Upload fail \S*/%s$"
RELAY_FAILED = re.compile(r"^(\d\d):(\d\d):(\d\d) (?:REFUSE id=\d+|CLOSE id=\d+ up=\d+ down=\d+ "
                          r"\((?!end\)|relay stopped\)))", re.M)


def relay_failures(root, service, near):
    """The host times of the calls the service's relay logged as failed: refused while cut, or
    closed by a cut or a reset. (Its stamps are the host's time of day: each is taken on the day
    that puts it nearest host time NEAR.)"""
    if service == "none":
        return []
    out = []
    day = time.localtime(near)
    for m in RELAY_FAILED.finditer(read_text(os.path.join(root, "sim/relay_%s.log" % server_name(service)))):
        t = time.mktime((day.tm_year, day.tm_mon, day.tm_mday, int(m.group(1)), int(m.group(2)), int(m.group(3)),
                         0, 0, -1))
        out.append(t + 86400 * round((near - t) / 86400))
    return out


def dropped_unsent(log, name, peak=None, failed=None, earlier=""):
    """The line of the network program's log that drops NAME unsent, or None. (A mail dropped for
    no recipient or its size is named by the line before, that took it up.) PEAK: [files, blocks]
    the looks of that boot listed at most in a queue folder; FAILED: the relay's failed calls
    while the file waited, before its drop (None: neither is judged); EARLIER: the program's log
    of the boots before this one since the file was first seen (its earlier tries)."""
    log = re.sub(r"\x1b\[[0-9;]*m", "", log)
    leaf = re.escape(os.path.basename(name))
    for i, pattern in enumerate(DROPPED):
        for m in re.finditer(pattern % leaf, log, re.M):
            if i == 0 and peak is not None:
                seen = peak[0] if m.group(1) == "count" else peak[1]
                if seen < QUEUE_BOUND[m.group(1)] * QUEUE_BOUND_SEEN:
                    continue
            if i == 1 and failed is not None:
                before = earlier + "\n" + log[:m.start()]
                tries = len(re.findall((TRIED if m.group(2) else TRY_FAILED) % leaf, before, re.M))
                if min(tries, failed) < int(m.group(1)):
                    continue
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


def clock(t):
    return time.strftime("%H:%M:%S", time.localtime(t)) if t else "?"


def board_queue_path(name, service):
    """The board path of a queued file the looks name "mnt/mmcN/LEAF"."""
    slot, leaf = name.split("/")[1], os.path.basename(name)
    return "/mnt/%s/tmp/%s/%s" % (slot, "outbox" if service == "tramo" else "work", leaf)




def gone_by_record(ev, name, first, last, logs, failed_calls, asked):
    """Why a queued file gone from its card with no arrival went, by what the run recorded, or
    None: a drop the network program logged in a boot it was seen in (under its conditions), a
    format the rules asked for of its card after it was first seen, or a power cut that ended its
    boot near its last sighting. FAILED_CALLS: the host times of the relay's failed calls."""
    b0, b1 = boot_at(ev, first), boot_at(ev, last)
    # While it waited: from the look before its first sighting (a second less: the relay's stamps
    # are whole seconds) to the look after its last, where it was gone.
    looks = [t for t, _ in ev.s.growth]
    since = max((t for t in looks if t < first), default=first) - 1
    until = min((t for t in looks if t > last), default=last + 1)
    failed = sum(1 for t in failed_calls if since <= t <= until)
    for boot in range(b0, min(len(logs), b1 + 1) + 1):
        peak = ev.s.queue_peak.get(str(boot), {})
        # (A run kept before the looks noted each card's: the most of either.)
        peak = peak if isinstance(peak, list) else peak.get(name.split("/")[1][len("mmc"):], [0, 0])
        line = dropped_unsent(logs[boot - 1], name, peak, failed,
                              "\n".join(logs[b0 - 1:boot - 1]))
        if line:
            return line
    slot = int(name.split("/")[1][len("mmc"):])
    if any(s == slot and t >= first - 1 and boot_at(ev, t) <= b1 + 1 for t, s in asked):
        return "a format asked for"
    _, end = ev.boot_span(b1)
    # A work file is flushed before it is named so and its folder right after: a cut takes none
    # that was seen under its name, but one named in the instant before a cut that fell right
    # after that rename (its folder not flushed yet: it goes back to its work name).
    if "power cut" in end_kind(ev, b1) and end - 1 <= last <= end + 1 and \
            any(name.endswith(suffix) for suffix in renamed_before_cut(ev, b1)):
        return "a power cut right after its rename"
    return None


def renamed_before_cut(ev, boot):
    """The name endings of the work files whose rename a power cut that ended BOOT fell right
    after (cut rename=SUFFIX, logged so in sim/power_cut.log)."""
    from board_sim import power_cut_lines
    cut_boots = [b for b in range(1, len(ev.ends) + 1) if "power cut" in end_kind(ev, b)]
    cuts = power_cut_lines(ev.root)
    if boot not in cut_boots or len(cuts) != len(cut_boots) or cuts[cut_boots.index(boot)][2] != "rename":
        return []
    return [m.group(1) for text, b, tag in ev.plan.lines if b == boot and tag and tag[0] == "cut"
            for m in [re.match(r"cut rename=([^:@\s]+)", text)] if m]


MOVE_NEAR = 5  # s: between a moved file's last sighting on the old card and its copy's first on the new
WORK_MOVED = re.compile(r"network work: moving (?:up to )?\d+ queued files (?:\(\d+ bytes\) )?from card (\d) to card (\d)")
# The move's line of a file it leaves on the old card: one it could not read or copy, or one copied
# whole whose removal the old card refused (the copy on the new card is then the queued one).
LEFT_BY_MOVE = r"network work: %s (?:(?:cannot be read|not moved) .*; left on the old card|copied, but not removed " \
    r"from the old card)"


def moved_copy(ev, name, first, last, seen, logs):
    """The copy of a queued file that the work move made on the new primary card, or None: the
    copy then owes the arrival. The move logs its list ("moving N queued files ... from card F to
    card T") and copies each file, removing the original as soon as the copy is whole; it logs a
    file by name only when an earlier copy of it was there already ("... already moved; the old
    one removed"). So: a file of the same name on the card a move from the file's card went to,
    in a boot it was seen in (or the next one's start), first seen within MOVE_NEAR s of the
    original's last sighting, or named by that line."""
    slot, leaf = name.split("/")[1], os.path.basename(name)
    for boot in range(boot_at(ev, first), min(len(logs), boot_at(ev, last) + 1) + 1):
        for m in WORK_MOVED.finditer(logs[boot - 1]):
            other = "mnt/mmc%s/%s" % (m.group(2), leaf)
            if "mmc" + m.group(1) != slot or other not in seen:
                continue
            if abs(seen[other] - last) <= MOVE_NEAR or \
                    "network work: %s already moved; the old one removed" % board_queue_path(
                        other, ev.plan.service) in logs[boot - 1]:
                return other
    return None


def covering_drive_file(root, name):
    """The card drive file ("NNNNNNNNNN_YYYYMMDD_HHMMSS.drv", on either card) that holds the
    records of the v4 service's drive batch NAME (named by its first record's second): the last one
    begun at or before it. The service removes its unsent batches at its next boot-on and sends the
    card's drive files instead (as the fleet one does: its server names seconds, not files, and
    the check finds the batch's first second among those an upload carried)."""
    m = STAMP.match(os.path.basename(name))
    if not m:
        return None
    found = []
    for slot in (0, 1):
        for top, _, files in os.walk(os.path.join(root, "mnt/mmc%d/driving" % slot)):
            for f in files:
                fm = re.match(r"\d{10}_(\d{8}_\d{6})\.drv$", f)
                if fm and fm.group(1) <= m.group(1):
                    found.append((fm.group(1), f))
    return max(found)[1] if found else None


BATCH_CUT = "Live drv data create /tmp/network/work/%s\n"
BOOT_ON = "================= Boot On 1min ======================="
CARD_DRIVE_FILE = re.compile(r"Create File\[SD\]: (\S*/driving/\d{10}_\d{8}_\d{6}\.drv)")
CARD_DRIVE_INCOMPLETE = re.compile(r"driving file incomplete, not announced : (\S+\.drv)")
CARD_DRIVE_NO_HEADER = "write drv header error"  # the create's next line: no file made


def batch_never_on_card(ev, name, first, last, logs):
    """The drive batch NAME of a fleet service (net_zlx, net_zlx4) removed at a later start as the
    programs remove every batch left unsent by an earlier run (at their boot-on), when the
    records it held never reached a card: the boot that cut it (its "Live drv data create" line)
    logged no card drive file made before that cut. The card's drive files are what the service
    sends in place of such batches; with none there is nothing left that owes them. The line of
    the cut, or None."""
    leaf = os.path.basename(name)
    b0, b1 = boot_at(ev, first), boot_at(ev, last)
    cut = next((b for b in range(min(b0, len(logs)), 0, -1) if BATCH_CUT % leaf in logs[b - 1]), None)
    if cut is None:
        return None
    # Gone at the boot-on of a later boot: the one it was last seen in, or the next.
    if not any(cut < b <= len(logs) and BOOT_ON in logs[b - 1] for b in (b1, b1 + 1)):
        return None
    log = logs[cut - 1]
    # (A card drive file whose header the card refused, or that the recorder could not complete
    # and did not announce, holds no record of it: its card refused the writes, as a full one does.)
    # Only the card file begun at or before the batch's first second can hold that second.
    before = log[:log.index(BATCH_CUT % leaf)]
    creates = list(CARD_DRIVE_FILE.finditer(before))
    tried = [(m.group(1), CARD_DRIVE_NO_HEADER not in before[m.end():creates[i + 1].start() if i + 1 < len(creates)
                                                            else None]) for i, m in enumerate(creates)]
    stamp = STAMP.match(leaf)

    def begun(f):
        return re.search(r"_(\d{8}_\d{6})\.drv$", f).group(1)
    # (The newest begun by then is the one that would hold it: none, when it was never made.)
    last = max((t for t in tried if stamp and begun(t[0]) <= stamp.group(1)), key=lambda t: begun(t[0]), default=None)
    holding = last[0] if last and last[1] else None
    if holding and holding not in CARD_DRIVE_INCOMPLETE.findall(log) and not cut_took_records(ev, holding, cut, logs) \
            and not formatted_away(ev, holding, cut, b1 + 1):
        return None
    return (BATCH_CUT % leaf).strip()


def formatted_away(ev, path, boot, until):
    """Whether a format the rules asked for took the card drive file PATH (made in BOOT) before
    it was sent: its card formatted in a later boot, up to UNTIL."""
    m = re.search(r"/mnt/mmc(\d)/", path)
    return bool(m) and any(fslot == int(m.group(1)) and why is None and boot < fboot <= until
                           for _, fslot, _, why, fboot in format_verdicts(ev))


def cut_took_records(ev, path, boot, logs):
    """Whether the card drive file PATH, made in BOOT, lost its records to the power cut that ended
    that boot: the recorder syncs a drive file at its header and at its close only, so only the one
    open at the cut (the boot's last made) can lose them, and a later start found it holding its
    header alone ("invalid0 size", at the header's size) or no record it could read ("invalid
    size": a torn file keeps its size, its sectors as they were)."""
    if "power cut" not in end_kind(ev, boot) or boot > len(logs):
        return False
    made = CARD_DRIVE_FILE.findall(logs[boot - 1])
    if not made or made[-1] != path:
        return False
    name = re.escape(os.path.basename(path))
    empty = re.compile(r"invalid0 size (?:\S*/)?%s, (\d+) byte, min byte \1 byte|invalid size (?:\S*/)?%s," % (name, name))
    return any(empty.search(text) for text in logs[boot:])


def emptied_by_fault(ev, name, first, last):
    """Whether the queued file NAME held nothing its card kept: its card had a fault while it was
    seen, and the looks of the boot it was first seen in listed no block in that card's queue
    folder (a card that loses its writes keeps the name and none of the bytes; the programs
    never write a work file empty)."""
    slot = name.split("/")[1][len("mmc"):]
    peak = ev.s.queue_peak.get(str(boot_at(ev, first)), {})
    if not isinstance(peak, dict) or slot not in peak:
        return False
    return peak[slot][1] == 0 and ev.s.troubled(int(slot), first, last, margin=0)


def slot_out(plan, slot):
    """Whether the slot's card is out of the device at the run's end: its last switch a pull
    (board-sim plays every card switch, after the recorder's end too)."""
    switches = [t.split()[2] for t, _, _ in plan.lines if t.startswith("card_switch %d " % slot)]
    return bool(switches) and switches[-1] == "pull"


def check_delivery(ev):
    """Every file the looks saw queued on a card (from any boot) has reached the test server after
    it was first seen, or went by what the run recorded: a drop the network program logged under
    its conditions, a format the rules asked for of its card, a power cut that ended its boot
    while it was still there, its move to the new primary card (the copy then owes the arrival).
    What waited on the card when the healthy phase began has reached the server by its end, what
    was queued in it within DELIVERY_BOUND seconds, but a file the work move could not read (or
    copied while the old card refused its removal), left on the old card with its line. Nothing
    arrived twice in the phase."""
    service = ev.plan.service
    if service == "none":
        return []
    out = []
    if not healthy_reached(ev):
        return fail_list("delivery", ["the healthy phase was not played"])
    before, after = set(ev.s.queues["healthy"]), ev.s.queues["end"]
    t0, t_end = ev.s.snapshots["healthy"], ev.s.snapshots["end"]
    logs = [re.sub(r"\x1b\[[0-9;]*m", "", text) for text in ev.outs]
    for name in after:
        born = ev.s.first_seen.get("queue:" + name, t_end)
        if queue_key(service, name)[0] in ("sms", "other"):
            continue  # no work the program sends (an unfinished engine clip, another device's file)
        if name in before or t_end - born > DELIVERY_BOUND:
            if any(re.search(LEFT_BY_MOVE % re.escape(board_queue_path(name, service)), text) for text in logs):
                continue
            if slot_out(ev.plan, int(name.split("/")[1][len("mmc"):])):
                continue  # on a card taken out of the device (the work goes with it)
            out.append("%s waited on the card %d s, to the end of the healthy phase%s" % (
                name, t_end - born, " (queued before it)" if name in before else ""))
    seen = {k[len("queue:"):]: t for k, t in ev.s.first_seen.items() if k.startswith("queue:")}
    # (What is still there at the run's end and came after the end mark, as the healthy boot's
    # stop writes the drive's last batch, is queued for the next drive.)
    left = set(after) | set(queued(ev.root, service))
    gone = sorted((n for n in set(seen) | before if n not in left), key=lambda n: seen.get(n, t0))
    came = arrivals(ev)
    taken = set()
    failed_calls = relay_failures(ev.root, service, t0)
    if service == "tramo":
        failed_calls += chaos_mail.smtp_refusal_times(ev.smtp_store)  # a refusal is a failed call too
    asked = [(t, slot) for t, slot, _, why, _ in format_verdicts(ev) if why is None]
    for name in gone:
        kind, key = queue_key(service, name)
        if kind in ("sms", "other"):
            continue  # an SMS goes to the modem, not to a test server
        first = seen.get(name, t0)
        last = ev.s.last_seen.get("queue:" + name, first)
        if moved_copy(ev, name, first, last, seen, logs):
            continue
        match = next((i for i, a in enumerate(came) if i not in taken and a["kind"] == kind and key in a["keys"] and
                      (a["at"] is None or a["at"] >= first - ARRIVAL_SLACK)), None)
        if match is not None:
            taken.add(match)
            continue
        why = gone_by_record(ev, name, first, last, logs, failed_calls, asked)
        if why:
            continue
        cover = covering_drive_file(ev.root, name) if service == "zlx4" and kind == "drv" else None
        if cover and any(a["kind"] == "drv" and cover in a["keys"] and
                         (a["at"] is None or a["at"] >= first - ARRIVAL_SLACK) for a in came):
            continue  # its records went up in the card's drive file
        if service == "vosk" and kind == "drv" and any(
                a["kind"] == "drv" and key in a["seconds"] and (a["at"] is None or a["at"] >= first - ARRIVAL_SLACK)
                for a in came):
            continue  # its first second went up in a card drive file (the fleet server names seconds only)
        if kind == "drv" and service in ("zlx4", "vosk") and (batch_never_on_card(ev, name, first, last, logs) or
                                                              emptied_by_fault(ev, name, first, last)):
            continue
        out.append("%s (%s %s, on the card from %s to %s%s) left the card and never reached the server" % (
            name, kind, key, clock(first), clock(last), ", before the healthy phase" if name in before else ""))
    first_line = ev.s.log_lines.get("healthy", 0)

    def in_phase(a, slack):
        if a["at"] is not None:
            return t0 - slack <= a["at"] <= t_end + slack
        # (A kept run of an older server log: its lines, a few before the mark for the slack.)
        return a["index"] is None or a["index"] >= first_line - (2 if slack else 0)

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
            # Keyed by the queued file's own identity where one of the arrival's keys is one (a
            # fleet drive batch named on an even second sends from the odd one after).
            key = next((k for k in a["keys"] if (a["kind"], k) in counts), a["keys"][0])
            twice.setdefault((a["kind"], key), []).append(str(a["what"]))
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
            decoded = e.get("decoded")
            if isinstance(decoded, dict) and "common" in decoded:
                # The common block carries the send time: a body sent again differs by it only.
                body = json.dumps({k: v for k, v in decoded.items() if k != "common"}, sort_keys=True)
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
NOTICE_DROPPED = re.compile(r"(?<!alive )notice \(type ([0-9a-f]+), time (-?\d+)\) refused (\d+) times by the server "
                            r"\((\d+)\): dropped")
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
    arrived, refusals = {}, {}  # refusals: (time, type, status): how many calls the server refused so
    for e in entries:
        d = e.get("decoded") or {}
        if e.get("path") in NOTICE_PATHS and d.get("event_time"):
            et = d["event_time"]
            key = (local_epoch([et[k] for k in ("year", "month", "day", "hour", "minute", "second")],
                               et.get("gmt_offset", 0)), d.get("event_type"))
            status = int(e.get("status", 200))
            if status in NOTICE_TAKEN:
                arrived.setdefault(key, []).append(e.get("call") or e["path"])
            else:
                refusals[key + (status,)] = refusals.get(key + (status,), 0) + 1
    dropped = {}
    for m in NOTICE_DROPPED.finditer(log):
        # (A drop by the refusal rule only with that many refusals of it the server logged.)
        key = (int(m.group(2)), int(m.group(1), 16))
        if refusals.get(key + (int(m.group(4)),), 0) >= int(m.group(3)):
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


FIRMWARE_KEPT = "new firmware "
FIRMWARE_SETTLE = 15  # s: a fetch this shortly before its boot's end may be cut off by the end


def firmware_fetches(ev):
    """The image fetches the servers answered (host time, status, whether without a length, the
    bytes sent), oldest first."""
    out = []
    if ev.plan.service not in ("vosk", "velmor", "zlx4") or not ev.server_log:
        return out
    for e in server_entries(ev.server_log):
        if e.get("method") != "GET" or not e.get("path", "").endswith("/" + FIRMWARE_NAME) or "status" not in e:
            continue
        sent = e.get("sent", e.get("bytes"))
        whole = e["status"] == 200 and not e.get("range") and e.get("range_start") is None and \
            e.get("cut_after") is None and sent == len(firmware_image(ev.plan.seed))
        out.append((e.get("at", 0), e["status"], bool(e.get("no_length")), whole))
    return out


def check_firmware(ev):
    """A firmware image served whole from its first byte without a length (the host streaming it,
    the body ended by the close) is kept by the network program ("new firmware") in its boot or
    a later one: but, in its own boot, a planned end (a stop, a power failure or cut, a kill: no
    restart the recorder chose) came within a few seconds of it, or within as long after the fetch
    the relay broke a call off, the fault layer refused calls on a card (the image is kept on the
    card), or the network program of that boot was killed. (The client's own word that the body
    came short excuses nothing: the server logged it sent whole, and only a break on the way can
    shorten it.)"""
    out = []
    kept = [b for b, text in enumerate(ev.outs, 1) if FIRMWARE_KEPT in text]
    killed = {int(pid) for pid in re.findall(r"\(pid (\d+)\) got SIG", ev.summary)}
    for at, status, no_length, whole in firmware_fetches(ev):
        if not (no_length and whole):
            continue
        boot = boot_at(ev, at)
        if any(b >= boot for b in kept):
            continue
        end = ev.boot_span(boot)[1]
        text = ev.outs[boot - 1] if boot <= len(ev.outs) else ""
        until = min(end, at + FIRMWARE_SETTLE) + 1
        if end - at < FIRMWARE_SETTLE and not end_kind(ev, boot).startswith("reboot"):
            continue
        if any(at <= t <= until for t in relay_failures(ev.root, ev.plan.service, at)):
            continue  # the relay broke a call off meanwhile (the fetch ends with no line of its own)
        if any(int(pid) in killed for pid in re.findall(r"network program: \S+ started, pid (\d+)", text)):
            continue  # the network program killed in that boot
        if any(at <= r["t"] <= until for slot in (0, 1) for r in ev.refusals.get(slot, [])):
            continue
        out.append("boot %d: the image served whole without a length at %s never kept" % (boot, clock(at)))
    return fail_list("firmware", out)


def check_commands(ev):
    """The mail service's command mail: answered once fetched, or why not by the run's evidence."""
    return fail_list("commands", chaos_mail.check_commands(ev)) if ev.plan.service == "tramo" else []


CHECKS = [check_ends, check_board, check_files, check_removals, check_clean, check_recording, check_recovery,
          check_delivery, check_notices, check_firmware, check_commands, check_output, chaos_giveup.check_giveup] + \
    chaos_cards.CHECKS


# ---- a run ------------------------------------------------------------------------------------
def start_server(service, top, notices=None, tls=False):
    """The service's test server: (process, relay name, its port, board-sim's --server-log). With
    TLS, over HTTPS with TOP's test CA's certificate."""
    cert = ["--cert", os.path.join(top, "server.crt"), "--key", os.path.join(top, "server.key")] if tls else []
    if service in ("vosk", "velmor"):
        log, scn = os.path.join(top, "fleet.log"), os.path.join(top, "fleet.json")
        with open(scn, "w") as f:
            json.dump({"phase": "normal", "/api/initialize": [{"initialize": FLEET_INIT}]}, f)
        proc, port = start_ready([sys.executable, os.path.join(HERE, "fleet_server.py"), "--log", log, "--scenario",
                                  scn] + (["--notices"] if notices else []) + cert, "the fleet test server")
        return proc, "fleet", port, "fleet=" + log, log
    if service == "zlx4":
        log, scn = os.path.join(top, "zlx4.log"), os.path.join(top, "zlx4.json")
        with open(scn, "w") as f:
            json.dump({"netconfig": ZLX4_NETCONFIG}, f)
        proc, port = start_ready([sys.executable, os.path.join(HERE, "zlx4_server.py"), "--log", log, "--scenario",
                                  scn] + cert, "the v4 fleet test server")
        return proc, "zlx4", port, "zlx4=" + log, log
    store = os.path.join(top, "smtp")
    os.makedirs(store)
    proc, port = start_ready(["/usr/bin/python3", os.path.join(TRAMO_TESTS, "smtp_server.py"), "--store", store,
                              "--mode", "plain", "--control", os.path.join(top, chaos_mail.SMTP_CONTROL)],
                             "the SMTP server")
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
            if not ev.refusals.get(slot):
                with open(os.path.join(ev.root, "mnt/user0/corrupted_sd%d" % slot), "w") as f:
                    f.write("E\n")
                break
    elif name in ("roomy", "small") and ev.s.planted:
        # The removal made during the run, logged as the overwrite logs its own.
        boot = boot_at(ev, ev.s.snapshots.get("healthy", time.time()) if name == "roomy" else ev.s.planted_at)
        with open(ev.log_path(boot), "a") as f:
            f.write("D___remove[0151]: removed: /%s (planted)\n" % ev.s.planted)
    elif name == "format":
        # Card 0 formatted in the healthy phase, by nothing the rules have.
        ev.s.formats.append((ev.s.snapshots.get("healthy", time.time()), "mkdosfs -F 32 /dev/mmcblk0p1 (planted)"))
    elif name == "command":
        chaos_mail.plant_unanswered(ev)
    elif name == "firmware":
        # A network program that takes the streamed image and never keeps it.
        for boot in range(1, len(ev.outs) + 1):
            path = ev.log_path(boot)
            st = os.stat(path)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace(FIRMWARE_KEPT, "firmware not kept (planted) "))
            os.utime(path, (st.st_atime, st.st_mtime))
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
    if args.plant == "board":
        # A wait that fails in the first boot, with the recorder running on.
        i = next(i for i, (text, _, _) in enumerate(plan.lines) if text.startswith("wait_log "))
        plan.lines.insert(i + 1, ("wait_log 3 a line the recorder never prints (planted)", 1, None))
    if args.plant == "early" and plan.service != "none":
        # The link down through the first boot, so that its events wait on the card (the sampler
        # removes each it sees there).
        i = next(i for i, (text, _, _) in enumerate(plan.lines) if text.startswith("wait_log "))
        plan.lines.insert(i, ("link down", 1, None))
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
    mailbox, pop3_port = None, 0
    try:
        text = plan.text()
        if plan.service != "none":
            if plan.tls:
                make_test_ca(top)
            server, relay, port, log_arg, server_log = start_server(plan.service, top, plan.notices, plan.tls)
            if plan.service == "tramo":
                smtp_store = log_arg.split("=", 1)[1]
                # The mailbox, with the command mail waiting in it from the start.
                mailbox = chaos_mail.Mailbox(top)
                pop3_port = mailbox.start()
                mailbox.deliver_command(seed)
            option, prog = NET_OPTION[plan.service]
            extra += ["--relay", "%s=%d" % (relay, port), "--server-log", log_arg,
                      option, os.path.join(args.build, prog, prog)]
            firmware = os.path.join(top, FIRMWARE_NAME)
            with open(firmware, "wb") as f:
                f.write(firmware_image(seed))
            for k, v in (("@FLEET_SCENARIO@", os.path.join(top, "fleet.json")),
                         ("@ZLX4_SCENARIO@", os.path.join(top, "zlx4.json")),
                         ("@FIRMWARE@", firmware), ("@POP3_PORT@", str(pop3_port)),
                         ("@SERVER_LOG@", server_log or os.path.join(top, "no.log")),
                         ("@SMTP_CONTROL@", os.path.join(top, chaos_mail.SMTP_CONTROL))):
                text = text.replace(k, v)
        text = text.replace("@TOP@", top)
        with open(os.path.join(top, "plan.json"), "w") as f:
            json.dump({"model": plan.model, "service": plan.service, "cards": plan.cards, "mode": plan.mode,
                       "notices": plan.notices, "tls": plan.tls, "lines": plan.lines}, f)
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
        if plan.tls:
            threading.Thread(target=trust_test_ca, args=(top, proc), daemon=True).start()
        summary = proc.communicate()[0]
        sampler.stop_flag.set()
        sampler.join()
        sampler.save(os.path.join(top, "looks.json"))
        summary += "chaos: board-sim returned %d\n" % proc.returncode
        with open(os.path.join(top, "board-sim.out"), "w") as f:
            f.write(summary)
    finally:
        if server:
            stop(server)
        if mailbox:
            mailbox.stop()
    return judge(args, seed, plan, top, summary, sampler, server_log, smtp_store)


def trust_test_ca(top, proc):
    """The test CA into the board's CA bundle once board-sim has set the root up (the recorder's
    log begun), before the network program starts."""
    root = os.path.join(top, "root")
    while proc.poll() is None and not os.path.exists(os.path.join(root, "sim/recorder.log")):
        time.sleep(0.02)
    os.makedirs(os.path.dirname(os.path.join(root, CA_BUNDLE)), exist_ok=True)
    shutil.copyfile(os.path.join(top, "ca.crt"), os.path.join(root, CA_BUNDLE))


def recheck(args, top):
    """The checks again on a kept seed's folder (after a change of the checks)."""
    seed = int(re.search(r"seed-(\d+)", top).group(1))
    plan = Plan(seed)
    with open(os.path.join(top, "plan.json")) as f:
        data = json.load(f)
    plan.model, plan.service, plan.cards, plan.mode = data["model"], data["service"], data["cards"], data["mode"]
    plan.notices = data.get("notices")
    plan.tls = data.get("tls", False)
    plan.m = ALL_MODELS[plan.model]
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
                 replant=args.plant not in ("removals", "roomy", "small", "ecall", "delivery", "lost", "early",
                                            "crash", "board", "inboot"))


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
    verdict = recovery_verdict(ev)
    print("seed %d: every check held (boots: %s)%s" % (
        seed, "; ".join("%d: %s" % (i + 1, e) for i, (e, _) in enumerate(ev.ends)), "; " + verdict if verdict else ""))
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
    ap.add_argument("--plant", choices=["ends", "crash", "board", "files", "removals", "roomy", "small", "ecall",
                                        "format", "clean", "recording", "delivery", "lost", "early", "notice",
                                        "inboot", "command", "firmware", "output"],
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

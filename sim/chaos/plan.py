"""The plan: from a seed, the scenario of a run (its model, cards, record mode, service and boots)
and what the checks need to know of its lines. The generator and its step functions."""

import hashlib
import json
import random

import sys

import chaos_cards
import chaos_giveup
import chaos_mail
import chaos_states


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
DELIVERY_BOUND = 30     # seconds within which what is queued in the healthy phase reaches the server
RECOVERY_SECONDS = 45   # the recovery phase of a last chaos boot that clears its faults in place
RECOVERY_SHARE = 0.5    # the seeds whose last chaos boot does (half)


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
    if name == "RZ6" and service != "tramo" and \
            random.Random("mail more %d" % seed).random() < chaos_states.MAIL_MORE_SHARE:
        service = "tramo"  # (the mail service's states need more of its seeds)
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
    # The states of sim/chaos_states.py (clock, power, cards, the servers, mail, ignition), each
    # from a stream of its own.
    st = chaos_states.draw(p, boots, sys.modules[__name__], giveup, cards_plan)
    chaos_states.setup(st, p)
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
            chaos_states.before_boot(st, p, state, boot, cards_plan)
            p.add("boot")
        else:
            chaos_states.before_boot(st, p, state, boot, cards_plan)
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
        # (Not where a phase with marks, the card window or an offer at the start needs the boot
        # whole; the boot's own steps follow as drawn, played only where they act between boots.)
        chaos_states.startup(st, p, state, boot, may_end=not offer and not (in_place and boot == boots) and not (
            cards_plan.unused and cards_plan.unused[0] == boot) and not (cards_plan.stay and cards_plan.stay[0] == boot),
            cut=any(b == boot and tag and tag[0] == "cut" for _, b, tag in p.lines), offer=offer)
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
        chaos_states.after_start(st, p, state, boot)
        chaos_states.boot_steps(st, p, state, slots, boot)
        for _ in range(rnd.randint(3, 6)):
            random_step(rnd, p, state, slots)
            if later.random() < EXTRA_STEP_SHARE:
                extra_step(later, p, state, slots)
        if in_place and boot == boots:
            recovery_lines(own, p, state, slots, plant)
        chaos_states.before_end(st, p, state, slots, boot)
        # A cut that did not come by now (its write was not reached): the boot ends as planned.
        end = "signal TERM" if rnd.random() < 0.7 else "power_fail"
        if later.random() < KILL_SHARE:
            end = "signal KILL"  # a watchdog's or the kernel's kill: nothing of the recorder's own end runs
        for text, tag in chaos_states.end_step(st, p, boot, end):
            p.add(text, tag)
        p.add("wait_exit 120")
        chaos_cards.after_boot(cards_plan, p, state, boot)
        chaos_states.after_boot(st, p, state, boot)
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
        # In others a TERM or a KILL in its format (then one more settle boot).
        format_end = not cards_plan.format_cut and chaos_states.settle_start(st, p)
        if not format_end:
            p.add("wait_log 90 [APPLICATION START]")
            p.add("run 20")
            p.add("signal TERM", ("end", None))
            p.add("wait_exit 120")
        p.boot += 1
        chaos_cards.settle_again(cards_plan, p, state)
        if format_end:
            chaos_states.settle_again(p, state)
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
    if getattr(p, "setup_commands", None) and scenario.get("/api/initialize"):
        # A state's commands stay in the set-up answer until its boot ends (chaos_states.setup_command).
        first = json.loads(json.dumps(scenario["/api/initialize"][0]))
        first["initialize"]["commands"] = list(first["initialize"].get("commands") or []) + p.setup_commands
        scenario = dict(scenario, **{"/api/initialize": [first] + scenario["/api/initialize"][1:] + [
            {"initialize": FLEET_INIT}]})
    return "host_file @FLEET_SCENARIO@ " + json.dumps(scenario)


def fleet_scenario(p, scenario, tag=None):
    p.add(fleet_scenario_line(p, scenario), tag)


def firmware_image(seed):
    """The firmware image a seed's servers offer (written to the seed's folder as @FIRMWARE@): a
    larger one where the image host's state cuts its first answer for the next try to resume."""
    return random.Random(seed).randbytes(chaos_states.image_size(seed))


FIRMWARE_NAME = "9.9.9-chaos.img"


def every_call(rnd, p, service, phase, answers):
    """The fleet server answers its calls with ANSWERS in turn (the last one from then on); the
    Pelinor server's initialize keeps its set-up answer, under a phase name of PHASE's."""
    if service == "zlx4":
        zlx4_scenario(p, {"netconfig": ZLX4_NETCONFIG, "*": answers})
    else:
        fleet_scenario(p, {"phase": "%s%d" % (phase, rnd.randint(0, 999)),
                           "/api/initialize": [{"initialize": FLEET_INIT}], "*": answers})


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
        # (Drawn as a share of the answer's length: most answers have a body of a few bytes.)
        every_call(rnd, p, service, "cut", [{"cut_share": rnd.randint(0, 40) / 41.0}] * rnd.randint(1, 3) + [{}])
    elif kind == "refusing":
        every_call(rnd, p, service, "refusing", [{"status": rnd.choice([400, 403, 404])}] * rnd.randint(1, 3) + [{}])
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
